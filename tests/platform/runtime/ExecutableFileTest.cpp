// Whether a path names a program this process may start: a regular file, through symbolic
// links, with the right to execute it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/ProcessServices.h"
#include "support/UnprivilegedUser.h"

namespace {

void MakeFile(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(ExecutableFileTest, OnlyAnExecutableRegularFileCounts) {
  ScopedTempDir dir;
  MakeFile(dir / "program", 0755);
  MakeFile(dir / "text", 0644);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "program").c_str(), (dir / "link-to-program").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "text").c_str(), (dir / "link-to-text").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling-link").c_str()), 0);

  struct Case {
    std::string path;
    bool executable;
  };
  const std::vector<Case> cases = {
      {dir / "program", true},         {dir / "link-to-program", true},
      {dir / "missing", false},        {dir / "folder", false},  // folders have the x bit too
      {dir / "text", false},           {dir / "link-to-text", false},
      {dir / "link-to-folder", false}, {dir / "dangling-link", false},
      {dir / "program/inside", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KsIsExecutableFile(c.path), c.executable) << c.path;
  }
}

TEST(ExecutableFileTest, TheRightsAreThoseOfThisProcess) {
  // Executable by others but not by its owner: its owner may not start it (root may; the
  // checks run as another user then).
  ScopedTempDir dir;
  test_support::RunChecksUnprivileged({dir.Path()}, [&] {
    MakeFile(dir / "others-only", 0655);
    MakeFile(dir / "owner-only", 0700);
    EXPECT_FALSE(KsIsExecutableFile(dir / "others-only"));
    EXPECT_TRUE(KsIsExecutableFile(dir / "owner-only"));
  });
}

}  // namespace
