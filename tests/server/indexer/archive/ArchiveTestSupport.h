// Fixture of the archive follow-up tests: an Indexer whose data folder (its index package
// "Main Index.ksindex" with its logs, and the archive folder) lies in a temporary folder,
// with a real engine that reports its archives to the indexer; the actions the engine and
// the script runner post, handled as the indexer thread would; the script runner served by
// a thread of the test as the process's main thread serves it; and scripts written to files.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "indexer/archive/ScriptRunner.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"
#include "server/indexer/IndexerTestSupport.h"
#include "support/WaitUntil.h"

namespace archive_test {

inline std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// An archive status as the indexer keeps it from one report.
struct Status {
  int32_t status = 0;
  int32_t errorKind = 0;
  friend bool operator==(const Status&, const Status&) = default;
};
inline std::ostream& operator<<(std::ostream& out, const Status& s) {
  return out << s.status << "/" << s.errorKind;
}
using Statuses = std::vector<Status>;

class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    KsCreateFolder(ArchiveFolder());
    KsCreateFolder(IndexPath());
    mIndexer = std::make_unique<Indexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
    mIndexer->mIndexPath = IndexPath();
    mIndexer->mSettings.ArchivePath = KsUTF8ToUTF16(ArchiveFolder());
    mIndexer->mLog = new CLogFile();
    mIndexer->mLog->Open(IndexPath() + "/KestrunIndexer.log", 0);
  }

  void TearDown() override {
    StopScripts();
    // The engine's worker reports to the indexer: it has stopped before either goes.
    if (mEngine) mEngine->AbortArchive();
    mIndexer->mEngine = nullptr;
    mEngine.reset();
    IndexerAction::Action action;
    while (mIndexer->mActionQueue.TimedGet(&action, 0)) {
    }
    delete mIndexer->mLog;
    mIndexer->mLog = nullptr;
  }

  // The data folder: what the indexer writes (its package with Config and logs, the
  // archives) lies in it, the scripts of a test outside it.
  std::string DataFolder() const { return mTemp / "data"; }
  std::string IndexPath() const { return DataFolder() + "/Main Index.ksindex"; }
  std::string ArchiveFolder() const { return DataFolder() + "/archives"; }
  std::string ArchivePath() const { return ArchiveFolder() + "/Main Index.ksarchive"; }
  std::string CataloguePath() const { return ArchiveFolder() + "/KSCatalog.txt"; }
  std::string ScriptLogPath() const { return IndexPath() + "/UploadScript.log"; }
  std::string ScriptFolder() const { return mTemp / "scripts"; }
  std::string LogText() const { return ReadText(IndexPath() + "/KestrunIndexer.log"); }

  // An open engine on the package holding the documents /docs/file0 ... (committed), lent
  // to the indexer, which it tells of finished archives.
  Kestrun& OpenEngine(int documents) {
    mEngine = kestrun_test::OpenEngine(IndexPath(), mComparator);
    mEngine->SetArchiveNotificationListener(mIndexer.get());
    for (int i = 0; i < documents; ++i) {
      EXPECT_GT(kestrun_test::AddFile(*mEngine, "/docs/file" + std::to_string(i)), 0);
    }
    mEngine->CommitIndex(0);
    mIndexer->mEngine = mEngine.get();
    return *mEngine;
  }

  // Runs one administration command as a queued action without a connection; its success
  // is what the log's failure lines and the effects show.
  void Admin(const std::string& commandText) {
    IndexerAction::Action action;
    action.kind = IndexerAction::kActionAdminCommand;
    action.node.reset(XMLHelper::LoadString(commandText));
    std::string name;
    bool continueFlag = false;
    mIndexer->HandleAdmin(action, name, continueFlag);
  }
  // The success a command's dispatch answers.
  bool Dispatch(const std::string& commandName) {
    bool success = false;
    XMLTree extra;
    XMLTree command(XMLHelper::AddElement(nullptr, commandName.c_str()));
    mIndexer->DispatchAdminCommand(commandName, command.get(), success, extra);
    return success;
  }

  // Handles the actions the other threads post, as the indexer thread does, until done
  // says so; false when it did not within the wait bound. The archive statuses handled on
  // the way are appended to mStatuses.
  bool HandleUntil(const std::function<bool()>& done, double seconds = kWaitSeconds) {
    const int64_t end = CDateTime::MonotonicMicroseconds() + int64_t(seconds * 1e6);
    while (!done()) {
      const int64_t left = end - CDateTime::MonotonicMicroseconds();
      if (left <= 0) return false;
      IndexerAction::Action action;
      if (!mIndexer->mActionQueue.TimedGet(&action, std::min<int64_t>(left, 100000))) continue;
      if (action.kind == IndexerAction::kArchiveCreated) ++mArchivesCreated;
      if (action.kind == IndexerAction::kArchiveUploaderMessage) {
        mStatuses.push_back({action.status, action.errorKind});
      }
      std::string name;
      bool continueFlag = false;
      mIndexer->HandleAction(std::move(action), name, continueFlag);
    }
    return true;
  }
  // Until the engine's next finished archive has been followed up.
  bool HandleArchiveCreated() {
    const int before = mArchivesCreated;
    return HandleUntil([&] { return mArchivesCreated > before; });
  }
  // Until a run's outcome (status 2 or 3) has come.
  bool HandleUntilOutcome() {
    return HandleUntil([&] { return !mStatuses.empty() && mStatuses.back().status >= 2; });
  }

  // The script runner, served by a thread of the test as the process's main thread serves
  // it, its reports going to the indexer's action queue.
  void ServeScripts() {
    mRunner = std::make_unique<ScriptRunner>(
        [indexer = mIndexer.get()](int32_t s, int32_t k) { indexer->PostArchiveStatus(s, k); });
    mIndexer->mScriptRunner = mRunner.get();
    mServing = std::thread([runner = mRunner.get()] { runner->Serve(); });
  }
  void StopScripts() {
    if (!mRunner) return;
    mRunner->Stop();
    mServing.join();
    mIndexer->mScriptRunner = nullptr;
    mRunner.reset();
  }

  // A script file of the test, owner-only writable.
  std::string Script(const std::string& name, const std::string& text, mode_t mode = 0755) {
    KsCreateFolder(ScriptFolder(), 0755);
    std::string path = ScriptFolder() + "/" + name;
    WriteText(path, text, mode);
    return path;
  }

  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::unique_ptr<Indexer> mIndexer;
  kestrun_test::PathComparator mComparator;
  std::unique_ptr<Kestrun> mEngine;
  std::unique_ptr<ScriptRunner> mRunner;
  std::thread mServing;
  Statuses mStatuses;
  int mArchivesCreated = 0;
};

}  // namespace archive_test
