// Fixture of the Config file and crawl queue tests: an Indexer whose home, preferences,
// data and runtime folders lie in a temporary folder, with its index package path and log
// there too; helpers that write and load Config texts, build locations and describe the
// crawl queue compactly.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "indexer/IndexSettingsXML.h"
#include "indexer/Indexer.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"
#include "server/indexer/IndexerTestSupport.h"
#include "xml/XMLHelper.h"

namespace config_test {

using indexer_test::ChildNames;
using indexer_test::ChildText;

inline std::u16string U16(const std::string& text) { return KsUTF8ToUTF16(text); }
inline std::string U8(const std::u16string& text) { return KsUTF16ToUTF8(text); }

// A Config document around body (children of the root).
inline std::string ConfigText(const std::string& body, const std::string& root = "Config") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">" + body + "</" + root + ">\n";
}

// An enabled custom location of the current format (so reading does not migrate it).
inline IndexedLocation Custom(const std::string& path, bool enabled = true) {
  IndexedLocation location;
  IndexSettingsXML::LocationForPath(U16(path), 0xFFF9FFFF, 2, false, location);
  location.Enabled = enabled;
  location.CustomLocationVersion = 1;
  location.LastIndexedFileTypes = location.FileTypes;
  return location;
}

inline CrawlerQueueElem Step(const std::string& path, int32_t phase, int32_t flags = 15) {
  CrawlerQueueElem step;
  step.kind = CrawlerQueueElem::kLocation;
  step.location = Custom(path);
  step.phase = phase;
  step.pathFlags = flags;
  return step;
}

inline CrawlerQueueElem Marker(uint32_t kind) {
  CrawlerQueueElem marker;
  marker.kind = kind;
  return marker;
}
inline CrawlerQueueElem StartMarker() { return Marker(CrawlerQueueElem::kStartMarker); }
inline CrawlerQueueElem EndMarker() { return Marker(CrawlerQueueElem::kEndMarker); }

// "S" and "E" for markers, "path:phase" for location steps.
inline std::vector<std::string> Describe(const std::deque<CrawlerQueueElem>& queue) {
  std::vector<std::string> items;
  for (const CrawlerQueueElem& step : queue) {
    switch (step.kind) {
      case CrawlerQueueElem::kStartMarker:
        items.push_back("S");
        break;
      case CrawlerQueueElem::kEndMarker:
        items.push_back("E");
        break;
      default:
        items.push_back(U8(step.location.Path) + ":" + std::to_string(step.phase));
    }
  }
  return items;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    mIndexer = NewIndexer();
  }

  void TearDown() override {
    // The Indexer frees none of its pointers; the test owns what it lent.
    mIndexer->mEngine = nullptr;
    mEngine.reset();
    DrainCrawlerCommands();
    delete mIndexer->mLog;
    mIndexer->mLog = nullptr;
  }

  std::unique_ptr<Indexer> NewIndexer() {
    auto indexer = std::make_unique<Indexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
    indexer->mIndexPath = IndexPath();
    return indexer;
  }

  std::string IndexPath() const { return mTemp / "Index.ksindex"; }
  std::string ConfigPath() const { return IndexPath() + "/Config"; }
  std::string Home() const { return mTemp / "home"; }

  void WriteConfig(const std::string& text) {
    KsCreateFolder(IndexPath());
    std::ofstream(ConfigPath(), std::ios::binary) << text;
  }

  // The root of the Config file as the daemon loads it; null when it is not a Config.
  mxml_node_t* LoadConfig() const {
    return XMLHelper::RepairAndExtractRoot(XMLHelper::LoadFile(ConfigPath()), "Config");
  }

  // Gives the indexer a log in the temporary folder; its text with LogText.
  void AttachLog() {
    mIndexer->mLog = new CLogFile();
    mIndexer->mLog->Open(mTemp / "indexer.log", 0);
  }
  std::string LogText() const { return ReadText(mTemp / "indexer.log"); }

  // An open engine on the index package holding count documents (committed), lent to the
  // indexer.
  Kestrun& OpenEngine(int count) {
    mEngine = kestrun_test::OpenEngine(IndexPath(), mComparator);
    for (int i = 0; i < count; ++i) {
      EXPECT_GT(kestrun_test::AddFile(*mEngine, "/docs/file" + std::to_string(i)), 0);
    }
    mEngine->CommitIndex(0);
    mIndexer->mEngine = mEngine.get();
    return *mEngine;
  }

  // The names of the commands queued for the crawler, taken off the queue.
  std::vector<std::string> DrainCrawlerCommands() {
    std::vector<std::string> names;
    CrawlerCommand command;
    while (mIndexer->mCrawlerCommandQueue.TimedGet(&command, 0)) {
      names.emplace_back(XMLHelper::GetElementName(command.node.get()));
    }
    return names;
  }

  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::unique_ptr<Indexer> mIndexer;
  kestrun_test::PathComparator mComparator;
  std::unique_ptr<Kestrun> mEngine;
};

// Root can write where permissions say no, so permission cases only run for others.
inline bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace config_test
