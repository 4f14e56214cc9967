// Tests of refused permissions, run as an unprivileged user even when the tests run as
// root (as CI runs them): root passes every permission check, so such a test would prove
// nothing there.
//
// RunChecksUnprivileged(folders, checks): as any other user, runs checks here. As root,
// hands each folder (its whole tree) to the user nobody (65534), runs checks in a forked
// child that has given up root for nobody (groups, group, user), and fails the test when
// a check failed in the child; the child prints its failures as they happen. The child is
// a copy: what the checks change in memory is lost with it, only files remain. Folders
// above the given ones must let other users through (the system's temporary folder does).
//
// StartProgramAsNobody(path, arguments): a process of another user for a test run as
// root, a child of this process: the caller ends and collects it.
//
// Threads: the test's own thread, while the test runs no other thread (fork copies only
// the calling one).
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

inline constexpr uid_t kNobodyUser = 65534;
inline constexpr gid_t kNobodyGroup = 65534;

inline bool RunningAsRoot() { return ::geteuid() == 0; }

// In a child of a root process: gives up root for nobody, for good. False, with errno
// set, when a step was refused.
inline bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyGroup) == 0 && ::setuid(kNobodyUser) == 0;
}

// Makes nobody the owner of folder and of everything below it (links themselves, not
// what they point to).
inline void HandToNobody(const std::string& folder) {
  const auto hand = [](const std::filesystem::path& path) {
    if (::lchown(path.c_str(), kNobodyUser, kNobodyGroup) != 0) {
      throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
    }
  };
  hand(folder);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    hand(entry.path());
  }
}

inline int FailedPartCount() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) ++failed;
  }
  return failed;
}

inline void RunChecksUnprivileged(const std::vector<std::string>& folders,
                                  const std::function<void()>& checks) {
  if (!RunningAsRoot()) {
    checks();
    return;
  }
  for (const std::string& folder : folders) HandToNobody(folder);
  // Whatever is buffered would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << "fork: " << std::strerror(errno);
  if (child == 0) {
    // Never back into the test runner: the child ends here whatever happens.
    int status = 0;
    if (!BecomeNobody()) {
      std::fprintf(stderr, "cannot become user nobody: %s\n", std::strerror(errno));
      status = 2;
    } else {
      for (const std::string& folder : folders) {
        if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
          std::fprintf(stderr, "user nobody cannot reach %s: %s\n", folder.c_str(),
                       std::strerror(errno));
          status = 2;
        }
      }
    }
    if (status == 0) {
      const int failedBefore = FailedPartCount();
      try {
        checks();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the checks threw: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "the checks threw";
      }
      status = FailedPartCount() > failedBefore ? 1 : 0;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the checks failed as user nobody (see above)";
}

// The pid of the started program, or 0 when it could not be started. A program that
// cannot be run as nobody ends at once with status 127.
inline pid_t StartProgramAsNobody(const std::string& path,
                                  const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  words.insert(words.begin(), path);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 0;
  if (child == 0) {
    if (BecomeNobody()) ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

}  // namespace test_support
