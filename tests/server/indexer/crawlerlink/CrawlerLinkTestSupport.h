// Fixture of the crawler link tests: a real Indexer in a private home whose crawler is the
// scripted fake_crawler.py next to this file, started by the indexer's own launch code; the
// test thread plays the indexer thread. The fake's session is chosen per case through
// FAKE_CRAWLER_MODE, and what it saw is read back from its record file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "indexer/pipeline/CrawlerCommandSender.h"
#include "indexer/pipeline/CrawlerResultReceiver.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "runtime/TextConversion.h"
#include "support/ChildProcesses.h"
#include "support/PrivateHome.h"
#include "support/Sandbox.h"
#include "support/WaitUntil.h"
#include "threads/CMutex.h"

namespace crawlerlink_test {

inline std::string FakeCrawlerPath() {
  return std::string(KS_TEST_SOURCE_DIR) + "/fake_crawler.py";
}

using test_support::ChildCount;
using test_support::ProcessGone;

inline double SecondsSince(int64_t startMicroseconds) {
  return double(CDateTime::MonotonicMicroseconds() - startMicroseconds) / 1e6;
}

class CrawlerLinkTest : public ::testing::Test {
 protected:
  CrawlerLinkTest() {
    environment.Set("FAKE_CRAWLER_RECORD", RecordPath());
    environment.Set("FAKE_CRAWLER_MODE", "");
    log.Open(sandbox / "indexer.log", 0);
    log.SetCategory(0xC5);  // the indexer's own word, with the link lines (0x80)
    indexer.mLog = &log;
    indexer.mCrawler.path = KsUTF8ToUTF16(FakeCrawlerPath());
    indexer.mIndexName = u"Index \u00e9t\u00e9";
    indexer.mIndexPath = sandbox / "Index.ksindex";
  }

  ~CrawlerLinkTest() override {
    try {
      EndLink();
      IndexerAction::Action action;
      while (indexer.mActionQueue.TimedGet(&action, 0)) action = IndexerAction::Action();
      std::unique_ptr<std::exception> failure;
      while (indexer.mExceptionQueue.TimedGet(&failure, 0)) failure.reset();
    } catch (...) {
      ADD_FAILURE() << "the link did not end: " << CurrentHierarchicalException().what();
    }
    indexer.mLog = nullptr;
  }

  void SetMode(const std::string& mode) { environment.Set("FAKE_CRAWLER_MODE", mode); }

  std::string RecordPath() const { return sandbox / "crawler.record"; }
  // The fake's record lines, in order.
  std::vector<std::string> Record() const {
    std::vector<std::string> lines;
    std::ifstream in(RecordPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Recorded(const std::string& line) const {
    for (const std::string& recorded : Record()) {
      if (recorded == line) return true;
    }
    return false;
  }
  // The record lines that start with prefix, without it.
  std::vector<std::string> RecordedWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Record()) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

  std::string LogText() const { return KsReadFile(sandbox / "indexer.log"); }

  // The names in the private hand-over folder.
  std::vector<std::string> HandOverFiles() const {
    std::vector<std::string> names;
    const std::string folder = KsStandardFolder(kKsTemporaryFolder, true);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  bool SenderLives() {
    StMutexLocker locker(&indexer.mCrawlerCommandSenderMutex);
    return indexer.mCrawlerCommandSender != nullptr;
  }
  bool ReceiverLives() {
    StMutexLocker locker(&indexer.mCrawlerResultReceiverMutex);
    return indexer.mCrawlerResultReceiver != nullptr;
  }
  bool LinkGone() { return !SenderLives() && !ReceiverLives(); }

  // What the indexer does when the link ends or the process stops: abort the command
  // queue, wait for both threads, make the queue usable again and collect the crawler.
  void EndLink() {
    indexer.mCrawlerCommandQueue.Abort();
    EXPECT_TRUE(WaitUntil([this] { return LinkGone(); }));
    indexer.mCrawlerCommandQueue.Unabort();
    indexer.ReapCrawlerProcess();
  }

  // The actions posted until the crawler-exited one (included), at most kWaitSeconds.
  std::vector<IndexerAction::Action> ActionsUntilExited() {
    std::vector<IndexerAction::Action> actions;
    const int64_t start = CDateTime::MonotonicMicroseconds();
    while (SecondsSince(start) < kWaitSeconds) {
      IndexerAction::Action action;
      if (!indexer.mActionQueue.TimedGet(&action, 100000)) continue;
      const bool exited = action.kind == IndexerAction::kActionCrawlerExited;
      actions.push_back(std::move(action));
      if (exited) break;
    }
    return actions;
  }

  // The failure StartCrawlerAndCrawlerThreads throws; an empty chain when it throws none.
  HierarchicalException StartFailure(bool* started = nullptr) {
    try {
      const bool result = indexer.StartCrawlerAndCrawlerThreads();
      if (started) *started = result;
    } catch (...) {
      return CurrentHierarchicalException();
    }
    return HierarchicalException();
  }

  void PutCommand(XMLTree element) {
    CrawlerCommand command;
    command.kind = CrawlerCommand::kSend;
    command.node = std::move(element);
    indexer.mCrawlerCommandQueue.Put(std::move(command));
  }

  PrivateHome home;
  ScopedTempDir sandbox;
  ScopedEnvironment environment;
  CLogFile log;
  Indexer indexer{"/x/KSServerFileIndexer", {}};
};

}  // namespace crawlerlink_test
