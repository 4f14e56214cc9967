#include "runtime/FolderReading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileBrowsing.h"
#include "support/UnprivilegedUser.h"

namespace {

class FolderReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((mDir / "sub").c_str(), 0755), 0);
    std::ofstream(mDir / "sub/file.txt") << "12345";
    ASSERT_EQ(::symlink("file.txt", (mDir / "sub/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((mDir / "sub/fifo").c_str(), 0644), 0);
  }

  ScopedTempDir mDir;
};

TEST_F(FolderReadingTest, ListsSortedNamesOfAFolderOpenedFromItsParent) {
  const KsFolder top = KsOpenFolderAt(KsFolder(), mDir.Path());
  const KsFolder sub = KsOpenFolderAt(top, "sub");
  EXPECT_EQ(KsListFolderNames(sub), (std::vector<std::string>{"fifo", "file.txt", "link"}));
  // A second listing of the same descriptor starts again from the first entry.
  EXPECT_EQ(KsListFolderNames(sub).size(), 3u);
}

TEST_F(FolderReadingTest, RefusesToOpenLinksFilesAndWhatIsGone) {
  const KsFolder sub = KsOpenFolderAt(KsFolder(), mDir / "sub");
  ASSERT_EQ(::symlink(".", (mDir / "sub/self").c_str()), 0);
  const struct {
    const char* name;
    int error;
  } cases[] = {{"self", ENOTDIR}, {"file.txt", ENOTDIR}, {"gone", ENOENT}};
  for (const auto& c : cases) {
    try {
      KsOpenFolderAt(sub, c.name);
      ADD_FAILURE() << c.name << " was opened";
    } catch (const HierarchicalException& failure) {
      EXPECT_EQ(failure.GetLevel(0).what, file_error::kList) << c.name;
      EXPECT_EQ(failure.GetLevel(0).error, c.error) << c.name;
    }
  }
}

TEST_F(FolderReadingTest, StatsEntriesWithoutFollowingLinks) {
  const timespec times[2] = {{1600000000, 250000000}, {1500000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (mDir / "sub/file.txt").c_str(), times, 0), 0);
  const KsFolder sub = KsOpenFolderAt(KsFolder(), mDir / "sub");
  KsEntryFacts file, link, fifo, folder;
  ASSERT_TRUE(KsStatEntryAt(sub, "file.txt", file));
  ASSERT_TRUE(KsStatEntryAt(sub, "link", link));
  ASSERT_TRUE(KsStatEntryAt(sub, "fifo", fifo));
  ASSERT_TRUE(KsStatEntryAt(KsFolder(), mDir / "sub", folder));
  EXPECT_TRUE(file.IsRegularFile());
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.modifiedMicroseconds, 1500000000500000);
  EXPECT_GT(file.changedMicroseconds, file.modifiedMicroseconds);
  if (file.hasBirth) {
    EXPECT_GT(file.bornMicroseconds, 0);
  }
  EXPECT_TRUE(link.IsSymbolicLink());
  EXPECT_EQ(link.size, 8u);  // the length of "file.txt", the link's own text
  EXPECT_FALSE(fifo.IsRegularFile() || fifo.IsFolder() || fifo.IsSymbolicLink());
  EXPECT_TRUE(folder.IsFolder());
  EXPECT_EQ(folder.device, file.device);
  EXPECT_NE(folder.inode, file.inode);
  EXPECT_FALSE(file.isMountRoot);
  KsEntryFacts root;
  ASSERT_TRUE(KsStatEntryAt(KsFolder(), "/", root));
  EXPECT_TRUE(root.IsFolder());
  EXPECT_FALSE(KsStatEntryAt(sub, "gone", file));
}

// Both ways of reading attributes: relative to the folder's descriptor where the kernel has
// those calls, and through /proc/self/fd as on kernels before 6.13.
class AttributeCallsTest : public FolderReadingTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FolderReadingTest::SetUp();
    KsAllowRelativeAttributeCalls(GetParam());
  }
  void TearDown() override { KsAllowRelativeAttributeCalls(true); }

  // After the calls, the relative ones are still allowed exactly when they were and the
  // kernel has them: an ENOSYS turns them off, nothing else does.
  void ExpectRelativeCallsKeptWhereTheKernelHasThem() {
    errno = 0;
    const bool kernelHasThem =
        ::syscall(465 /* listxattrat */, -1, "", 0, nullptr, 0) == 0 || errno != ENOSYS;
    EXPECT_EQ(KsRelativeAttributeCallsAllowed(), GetParam() && kernelHasThem);
  }
};

TEST_P(AttributeCallsTest, ReadsUserAttributesButNotThroughLinks) {
  const std::string file = mDir / "sub/file.txt";
  if (::setxattr(file.c_str(), "user.xdg.tags", "red,blue", 8, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  }
  const std::string longValue(1000, 'v');  // longer than any first guess of a buffer
  ASSERT_EQ(::setxattr(file.c_str(), "user.xdg.comment", longValue.data(), longValue.size(), 0), 0);
  const KsFolder sub = KsOpenFolderAt(KsFolder(), mDir / "sub");
  std::string value;
  ASSERT_TRUE(KsReadUserAttributeAt(sub, "file.txt", "user.xdg.tags", value));
  EXPECT_EQ(value, "red,blue");
  ASSERT_TRUE(KsReadUserAttributeAt(sub, "file.txt", "user.xdg.comment", value));
  EXPECT_EQ(value, longValue);
  value = "unchanged";
  EXPECT_FALSE(KsReadUserAttributeAt(sub, "file.txt", "user.other", value));
  EXPECT_FALSE(KsReadUserAttributeAt(sub, "link", "user.xdg.tags", value));
  EXPECT_FALSE(KsReadUserAttributeAt(sub, "gone", "user.xdg.tags", value));
  EXPECT_EQ(value, "unchanged");
  EXPECT_TRUE(KsReadUserAttributeAt(KsFolder(), file, "user.xdg.tags", value));
  EXPECT_EQ(value, "red,blue");
  ExpectRelativeCallsKeptWhereTheKernelHasThem();
}

TEST_P(AttributeCallsTest, ListsAttributeNamesInOneLookAndLongListsWhole) {
  const std::string file = mDir / "sub/file.txt";
  if (::setxattr(file.c_str(), "user.xdg.tags", "red", 3, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  }
  const KsFolder sub = KsOpenFolderAt(KsFolder(), mDir / "sub");
  EXPECT_EQ(KsListAttributesAt(sub, "file.txt"), std::vector<std::string>{"user.xdg.tags"});
  EXPECT_EQ(KsListAttributesAt(KsFolder(), file), std::vector<std::string>{"user.xdg.tags"});
  EXPECT_TRUE(KsListAttributesAt(sub, "fifo").empty());
  EXPECT_TRUE(KsListAttributesAt(sub, "gone").empty());
  // More names than the first buffer holds: the list is asked for again at its size.
  std::vector<std::string> names{"user.xdg.tags"};
  for (int i = 0; i < 40; ++i) {
    names.push_back("user.long-attribute-name-" + std::to_string(100 + i));
    ASSERT_EQ(::setxattr(file.c_str(), names.back().c_str(), "x", 1, 0), 0);
  }
  std::vector<std::string> listed = KsListAttributesAt(sub, "file.txt");
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
  ExpectRelativeCallsKeptWhereTheKernelHasThem();
}

// A kernel before 6.13 answers the relative calls with ENOSYS. A child process that a
// seccomp filter gives that answer finds the attributes all the same, through /proc, and
// has the relative calls turned off after the first try.
TEST_F(FolderReadingTest, AKernelWithoutTheRelativeCallsIsServedThroughProc) {
  const std::string file = mDir / "sub/file.txt";
  if (::setxattr(file.c_str(), "user.xdg.tags", "red", 3, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 464 /* getxattrat */, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 465 /* listxattrat */, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(10);
    }
    // The child's end is its exit status alone: nothing may leave this block.
    try {
      KsAllowRelativeAttributeCalls(true);
      const KsFolder sub = KsOpenFolderAt(KsFolder(), mDir / "sub");
      if (KsListAttributesAt(sub, "file.txt") != std::vector<std::string>{"user.xdg.tags"}) {
        ::_exit(11);
      }
      if (KsRelativeAttributeCallsAllowed()) ::_exit(12);
      // Read through /proc too, once allowed again and turned off by the read itself.
      KsAllowRelativeAttributeCalls(true);
      std::string value;
      if (!KsReadUserAttributeAt(sub, "file.txt", "user.xdg.tags", value) || value != "red") {
        ::_exit(13);
      }
      ::_exit(KsRelativeAttributeCallsAllowed() ? 14 : 0);
    } catch (...) {
      ::_exit(15);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: the filter could not be set; 11 to 14: the step that went wrong; 15: a failure
  // was thrown.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(RelativeOrThroughProc, AttributeCallsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RelativeToTheFolder" : "ThroughProc";
                         });

TEST_F(FolderReadingTest, AFolderThatMayNotBeReadIsAPermissionRefusal) {
  ASSERT_EQ(::mkdir((mDir / "locked").c_str(), 0), 0);
  test_support::RunChecksUnprivileged({mDir.Path()}, [&] {
    const KsFolder top = KsOpenFolderAt(KsFolder(), mDir.Path());
    try {
      KsOpenFolderAt(top, "locked");
      ADD_FAILURE() << "a folder of mode 0 was opened";
    } catch (const HierarchicalException& failure) {
      EXPECT_TRUE(KsIsPermissionRefusal(failure)) << failure.GetLevel(0).name;
    }
  });
}

TEST(NamePatternTest, MatchesShellPatterns) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {{"*.txt", "a.txt", true},      {"*.txt", "a.txt.gz", false},
               {"[Rr]e?ort", "Report", true}, {"*", ".hidden", true},
               {"a*", "a/b", true},           {"*.TXT", "a.txt", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(KsNameMatchesPattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

}  // namespace
