/*
 * Runs a settings watcher thread against a real Indexer and checks which actions land in its
 * queue. The fixture points the home and XDG folders into a temporary directory; each test then
 * writes files, starts the watcher and drains the queue. The pointer mWatcher is shared with the
 * watcher under mMutex, and its being null is how the fixture knows that the thread is gone.
 */
#include "indexer/StarterSettingsWatcher.h"

#include <gtest/gtest.h>

#include "indexer/Indexer.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"

namespace {

constexpr char kSettingsName[] = "Kestrun Starter Settings.kssstg";

class SettingsWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mEnvironment.Set("HOME", mDir / "home");
    mEnvironment.Set("XDG_CONFIG_HOME", mDir / "config");
    mEnvironment.Set("XDG_CONFIG_DIRS", mDir / "etc");
    mEnvironment.Set("XDG_DATA_HOME", mDir / "data");
    mEnvironment.Set("XDG_RUNTIME_DIR", mDir.Path());
    mIndexer = std::make_unique<Indexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
    mSettingsPath = KsJoinPath(KsProductFolder(true), kSettingsName);
  }

  void TearDown() override {
    {
      // The lock keeps the pointer valid between the check and Stop. It is released before the
      // wait below, because Running takes the same mutex.
      StMutexLocker locker(&mMutex);
      if (mWatcher) mWatcher->Stop();
    }
    while (Running()) CThread::Sleep(0.01);
  }

  void StartWatcher() {
    auto* watcher = new StarterSettingsWatcher(&mWatcher, &mMutex, mIndexer.get());
    watcher->Start();
  }

  bool Running() {
    StMutexLocker locker(&mMutex);
    return mWatcher != nullptr;
  }

  // The kinds of the actions that arrive within seconds, until none comes for quiet.
  std::vector<int32_t> ActionsWithin(double seconds, double quiet) {
    std::vector<int32_t> kinds;
    IndexerAction::Action action;
    // TimedGet waits in microseconds. With (3, 0.5) the first action may take 3000000, and each
    // later one must follow within 500000, so the total can exceed 3 seconds.
    long long wait = (long long)(seconds * 1e6);
    while (mIndexer->mActionQueue.TimedGet(&action, wait)) {
      kinds.push_back(action.kind);
      EXPECT_EQ(action.priority, 1);
      EXPECT_EQ(action.node, nullptr);
      wait = (long long)(quiet * 1e6);
    }
    return kinds;
  }

  ScopedTempDir mDir;
  ScopedEnvironment mEnvironment;
  std::unique_ptr<Indexer> mIndexer;
  std::string mSettingsPath;
  CMutex mMutex;
  StarterSettingsWatcher* mWatcher = nullptr;
};

TEST_F(SettingsWatcherTest, EveryRewriteByRenameGivesOneAction) {
  KsWriteFileAtomic(mSettingsPath, "<Settings/>", 0600);
  StartWatcher();
  EXPECT_TRUE(ActionsWithin(0.3, 0.3).empty()) << "nothing changed yet";

  KsWriteFileAtomic(mSettingsPath, "<Settings><Name>a</Name></Settings>", 0600);
  // Comparing with a one-element list also catches a rewrite reported twice.
  EXPECT_EQ(ActionsWithin(3, 0.5),
            std::vector<int32_t>{IndexerAction::kStarterSettingsFileChanged});
  // The watch survives the replacement: the next rewrite is seen as well.
  KsWriteFileAtomic(mSettingsPath, "<Settings><Name>b</Name></Settings>", 0600);
  EXPECT_EQ(ActionsWithin(3, 0.5),
            std::vector<int32_t>{IndexerAction::kStarterSettingsFileChanged});
  // Other files of the folder are none of its business.
  KsWriteFileAtomic(KsJoinPath(KsProductFolder(false), "KestrunStarter.log"), "x", 0600);
  EXPECT_TRUE(ActionsWithin(0.5, 0.5).empty());
  EXPECT_TRUE(Running());
}

TEST_F(SettingsWatcherTest, NoSettingsFileAtTheStartMeansNoWatching) {
  StartWatcher();
  // Polls for about 2 seconds at most, 200 times 0.01.
  for (int i = 0; i < 200 && Running(); ++i) CThread::Sleep(0.01);
  EXPECT_FALSE(Running()) << "the thread ends at once";
  KsWriteFileAtomic(mSettingsPath, "<Settings/>", 0600);
  EXPECT_TRUE(ActionsWithin(0.5, 0.5).empty()) << "a file made later is not followed";
}

}  // namespace
