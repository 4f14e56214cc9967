/*
 * Checks what path queries, listings, deletions, moves and tail reads report about a folder tree,
 * and whether a process counts as running. The fixture tests build a small layout of files,
 * folders, symbolic links and fifos in a temporary folder, call one group of functions and compare
 * the answers with what is then on disk. Checks that need a refusal by file permissions go through
 * RunChecksUnprivileged, because root would not be refused. The mount table and process tests need
 * no folder and stand outside the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessStatus.h"
#include "support/UnprivilegedUser.h"

namespace {

class FileBrowsingTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, and this member with it, so names such
  // as "dangling" can recur between tests.
  ScopedTempDir mDir;
};

TEST(MountTableTest, KeepsStorageMountsOnceAndUnescapesNames) {
  // The second field is the mount point. Of the twelve lines three mount points remain: the
  // kernel's own file systems and tmpfs are dropped, as are the empty line, the line without
  // fields and the mount point that is not absolute. The doubled backslash puts \040 into the
  // text, the octal escape for a space.
  const std::string table =
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw,nosuid 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "devpts /dev/pts devpts rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "/dev/sdb1 /media/anna/Backup\\040Disk vfat rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "overlay / overlay rw 0 0\n"  // mounted over the root again: listed once
      "\n"
      "broken-line-without-fields\n"
      "/dev/sdc1 relative ext4 rw 0 0\n";
  EXPECT_EQ(KsMountPointsFromTable(table),
            (std::vector<std::string>{"/", "/media/anna/Backup Disk", "/mnt/nfs"}));
}

TEST(MountTableTest, TheMachineHasTheRootMounted) {
  const std::vector<std::string> points = KsListMountPoints();
  // ASSERT ends the test here, since the loop below would check nothing on an empty list.
  ASSERT_FALSE(points.empty());
  for (const std::string& point : points) EXPECT_TRUE(KsIsFolder(point)) << point;
}

TEST_F(FileBrowsingTest, DescribesEachKindWithoutFollowingTheLinkItself) {
  KsCreateFolder(mDir / "folder");
  KsWriteFileAtomic(mDir / "file", "x");
  ASSERT_EQ(::symlink((mDir / "folder").c_str(), (mDir / "link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((mDir / "missing").c_str(), (mDir / "dangling").c_str()), 0);

  struct Row {
    const char* name;
    KsPathFacts facts;
  };
  // The values stand in the order exists, isFolder, isRegularFile, isSymbolicLink. A link to a
  // folder sets both isFolder and isSymbolicLink. A dangling link exists, because the link itself
  // is there, but is neither folder nor file. A path that runs through a regular file is reported
  // as missing and does not throw.
  const Row rows[] = {
      {"missing", {false, false, false, false}},
      {"folder", {true, true, false, false}},
      {"file", {true, false, true, false}},
      {"link-to-folder", {true, true, false, true}},
      {"dangling", {true, false, false, true}},
      {"file/below-a-file", {false, false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const KsPathFacts facts = KsDescribePath(mDir / row.name);
    EXPECT_EQ(facts.exists, row.facts.exists);
    EXPECT_EQ(facts.isFolder, row.facts.isFolder);
    EXPECT_EQ(facts.isRegularFile, row.facts.isRegularFile);
    EXPECT_EQ(facts.isSymbolicLink, row.facts.isSymbolicLink);
  }
}

TEST_F(FileBrowsingTest, ARefusedListingIsAPermissionRefusal) {
  // Class and errno must both fit: ENOENT fails with the right class, EACCES fails with the class
  // "NetC", and "file" with EPERM passes whatever the other two numbers are.
  EXPECT_FALSE(KsIsPermissionRefusal(HierarchicalException(KsClassCode("file"), 1, 1, ENOENT)));
  EXPECT_FALSE(KsIsPermissionRefusal(HierarchicalException(KsClassCode("NetC"), 8, 4, EACCES)));
  EXPECT_TRUE(KsIsPermissionRefusal(HierarchicalException(KsClassCode("file"), 3, 6, EPERM)));
  // Root may list any folder.
  test_support::RunChecksUnprivileged({mDir.Path()}, [&] {
    // Made inside the callback, so that the user who runs the checks owns the folder and may set
    // its mode to 0.
    KsCreateFolder(mDir / "locked");
    ASSERT_EQ(::chmod((mDir / "locked").c_str(), 0), 0);
    try {
      KsProbeFolderListing(mDir / "locked");
      FAIL() << "listing a locked folder succeeded";
    } catch (const HierarchicalException& failure) {
      EXPECT_EQ(failure.First().what, kKsListFolderFailure);
      EXPECT_TRUE(KsIsPermissionRefusal(failure));
    }
  });
}

TEST_F(FileBrowsingTest, DeleteTreeRemovesLinksButNotWhatTheyPointTo) {
  // "keep" lies outside "tree" and is reached from it only by the link made below. A deletion that
  // followed the link would take "precious" with it.
  KsCreateFolder(mDir / "keep");
  KsWriteFileAtomic(mDir / "keep/precious", "data");
  KsCreateFolder(mDir / "tree/inner");
  KsWriteFileAtomic(mDir / "tree/inner/file", "x");
  ASSERT_EQ(::symlink((mDir / "keep").c_str(), (mDir / "tree/inner/link").c_str()), 0);

  EXPECT_TRUE(KsDeleteTree(mDir / "tree"));
  EXPECT_FALSE(KsDescribePath(mDir / "tree").exists);
  EXPECT_EQ(KsReadFile(mDir / "keep/precious"), "data");
  // Deleting a tree that is already gone returns false and does not throw.
  EXPECT_FALSE(KsDeleteTree(mDir / "tree"));
}

TEST_F(FileBrowsingTest, MovesAndCreatesNeverReplaceAnything) {
  KsWriteFileAtomic(mDir / "source", "new");
  KsWriteFileAtomic(mDir / "taken", "old");
  // A dangling link occupies its name although a lookup that follows links finds nothing there, so
  // the move onto it must be refused too.
  ASSERT_EQ(::symlink((mDir / "nowhere").c_str(), (mDir / "dangling").c_str()), 0);

  EXPECT_FALSE(KsMoveNoReplace(mDir / "source", mDir / "taken"));
  EXPECT_FALSE(KsMoveNoReplace(mDir / "source", mDir / "dangling"));
  EXPECT_EQ(KsReadFile(mDir / "taken"), "old");
  // This also shows that the two refused moves left the source in place.
  EXPECT_TRUE(KsMoveNoReplace(mDir / "source", mDir / "moved"));
  EXPECT_EQ(KsReadFile(mDir / "moved"), "new");

  EXPECT_FALSE(KsCreateFileNoReplace(mDir / "taken", "other"));
  EXPECT_EQ(KsReadFile(mDir / "taken"), "old");
  EXPECT_TRUE(KsCreateFileNoReplace(mDir / "created", "content", 0640));
  EXPECT_EQ(KsReadFile(mDir / "created"), "content");
  EXPECT_EQ(PermissionsOf(mDir / "created"), 0640u);
  // Nothing of the temporary file is left behind.
  EXPECT_EQ(FolderEntries(mDir.Path()),
            (std::vector<std::string>{"created", "dangling", "moved", "taken"}));
}

TEST_F(FileBrowsingTest, TailIsTheEndOfARegularFileOnly) {
  KsWriteFileAtomic(mDir / "log", "0123456789");
  uint64_t size = 0;
  // The tail is the last 4 of 10 bytes, while size receives the length of the whole file.
  EXPECT_EQ(KsReadFileTail(mDir / "log", 4, size), "6789");
  EXPECT_EQ(size, 10u);
  // A limit beyond the file's length gives the whole content, with no padding and no failure.
  EXPECT_EQ(KsReadFileTail(mDir / "log", 100, size), "0123456789");
  EXPECT_EQ(KsReadFileTail(mDir / "log", 0, size), "");

  ASSERT_EQ(::symlink((mDir / "log").c_str(), (mDir / "link").c_str()), 0);
  KsCreateFolder(mDir / "folder");
  // The link is refused although it names a regular file that was readable a moment ago.
  for (const char* name : {"link", "folder", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(KsReadFileTail(mDir / name, 4, size), HierarchicalException);
  }
}

TEST_F(FileBrowsingTest, ResolvedPathsAndContainment) {
  KsCreateFolder(mDir / "index");
  KsWriteFileAtomic(mDir / "index/log", "x");
  ASSERT_EQ(::symlink((mDir / "index/log").c_str(), (mDir / "outside-link").c_str()), 0);
  std::string folder, inside, viaLink;
  ASSERT_TRUE(KsResolvePath(mDir / "index/../index", folder));
  ASSERT_TRUE(KsResolvePath(mDir / "index/log", inside));
  ASSERT_TRUE(KsResolvePath(mDir / "outside-link", viaLink));
  // The link resolves to its target, so containment is judged by where the file lies and not by
  // where the link lies.
  EXPECT_EQ(inside, viaLink);
  EXPECT_TRUE(KsPathIsInside(inside, folder));
  EXPECT_TRUE(KsPathIsInside(folder, folder));
  // The path begins with the folder's text, but "index-sibling" is another name: the match must
  // end at a slash.
  EXPECT_FALSE(KsPathIsInside(folder + "-sibling/log", folder));
  // The root already ends in a slash, so appending one before comparing would look for "//" and
  // miss "/etc".
  EXPECT_TRUE(KsPathIsInside("/etc", "/"));
  std::string unresolved;
  EXPECT_FALSE(KsResolvePath(mDir / "index/missing", unresolved));
}

TEST_F(FileBrowsingTest, AReadableRegularFileIsOneThisProcessCanOpen) {
  KsWriteFileAtomic(mDir / "note", "x");
  KsCreateFolder(mDir / "folder");
  ASSERT_EQ(::symlink((mDir / "note").c_str(), (mDir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((mDir / "gone").c_str(), (mDir / "dangling").c_str()), 0);
  // Opening a fifo for reading normally blocks until a writer comes, and this one has none, so the
  // answer must come without such an open.
  ASSERT_EQ(::mkfifo((mDir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool readable;
  };
  for (const Case& c : {Case{"note", true}, Case{"link", true}, Case{"folder", false},
                        Case{"dangling", false}, Case{"fifo", false}, Case{"missing", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KsIsReadableRegularFile(mDir / c.name), c.readable);
  }
  // Root may read any file.
  test_support::RunChecksUnprivileged({mDir.Path()}, [&] {
    KsWriteFileAtomic(mDir / "locked", "x", 0);
    EXPECT_FALSE(KsIsReadableRegularFile(mDir / "locked"));
    // The note in the same folder stays readable, so the refusal above comes from the file's mode
    // 0 and not from an unreachable folder.
    EXPECT_TRUE(KsIsReadableRegularFile(mDir / "note"));
  });
}

TEST(ProcessStatusTest, RunningMeansAliveAndNotYetEnded) {
  EXPECT_TRUE(KsProcessIsRunning(int32_t(::getpid())));
  // Never a single process: the system would read these as process groups.
  EXPECT_FALSE(KsProcessIsRunning(0));
  EXPECT_FALSE(KsProcessIsRunning(-1));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output the child inherited from the test program.
  if (child == 0) ::_exit(0);
  // Until it is reaped the ended child is a zombie, which is no running indexer.
  for (int i = 0; i < 2000 && KsProcessIsRunning(int32_t(child)); ++i) ::usleep(5000);
  // The loop gives the child at most 2000 waits of 5 ms, about 10 seconds. It is still unreaped
  // here, so its pid cannot have passed to another process.
  EXPECT_FALSE(KsProcessIsRunning(int32_t(child)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(KsProcessIsRunning(int32_t(child)));
}

}  // namespace
