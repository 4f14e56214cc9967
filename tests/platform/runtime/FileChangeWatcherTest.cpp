/*
 * Checks that a watcher on one path reports replacement, deletion and re-creation of that file and
 * ignores its neighbours. WaitForChange returns true for a change and false when its limit passes
 * or Stop is called. The steps of the first test build on each other, as each wait must use up the
 * change made before it.
 */
#include "runtime/FileChangeWatcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/HierarchicalException.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"

namespace {

TEST(FileChangeWatcher, SeesWritesRenamesAndRecreationButNotOtherFiles) {
  ScopedTempDir dir;
  const std::string file = dir / "settings.xml";
  KsWriteFileAtomic(file, "one", 0600);
  // Created after the first write, which therefore must not be reported.
  KsFileChangeWatcher watcher(file);

  EXPECT_FALSE(watcher.WaitForChange(50)) << "nothing changed yet";

  KsWriteFileAtomic(dir / "other.xml", "x", 0600);
  EXPECT_FALSE(watcher.WaitForChange(100)) << "another file of the folder";

  // Replacement through a temporary file and rename, twice: both are seen.
  KsWriteFileAtomic(file, "two", 0600);
  EXPECT_TRUE(watcher.WaitForChange(2000));
  KsWriteFileAtomic(file, "three", 0600);
  EXPECT_TRUE(watcher.WaitForChange(2000));

  ASSERT_TRUE(KsDeleteFile(file));
  EXPECT_TRUE(watcher.WaitForChange(2000)) << "deletion";
  KsWriteFileAtomic(file, "four", 0600);
  EXPECT_TRUE(watcher.WaitForChange(2000)) << "created again";
  EXPECT_FALSE(watcher.WaitForChange(50)) << "one rewrite is one change";
}

TEST(FileChangeWatcher, StopEndsAWaitWithoutLimit) {
  ScopedTempDir dir;
  KsFileChangeWatcher watcher(dir / "f");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watcher.Stop();
  });
  // With no limit set, only Stop from the other thread can end this wait.
  EXPECT_FALSE(watcher.WaitForChange(-1));
  stopper.join();
}

TEST(FileChangeWatcher, MissingFolderIsAnError) {
  ScopedTempDir dir;
  EXPECT_THROW(KsFileChangeWatcher(dir / "missing/f"), HierarchicalException);
}

}  // namespace
