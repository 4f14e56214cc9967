/*
 * Sets HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR to chosen values and checks which path
 * KsStandardFolder and KsProductFolder derive from them. The fixture first points these variables
 * into a sandbox folder, so a test alters one of them and compares the result with a path below
 * mDir. Passing false asks for the path alone, while true also makes the folder. Refusals arrive
 * as a HierarchicalException of class "fold", with code 1 for an unknown folder number and code 3
 * for a temporary folder that is not acceptable.
 */
#include "runtime/StandardFolders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <vector>

#include "base/HierarchicalException.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"

namespace {

class StandardFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This folder is named but not made, so that a test can tell a mere lookup from a call that
    // creates it.
    mEnvironment.Set("HOME", mDir / "home");
    mEnvironment.Unset("XDG_DATA_HOME");
    // The runtime folder has to exist: when it is missing, the temporary folder is looked for
    // under /tmp instead.
    KsCreateFolder(mDir / "run", 0700);
    mEnvironment.Set("XDG_RUNTIME_DIR", mDir / "run");
  }

  ScopedTempDir mDir;
  // Declared after mDir and so destroyed before it: the variables stop pointing into the sandbox
  // before the folder object goes.
  ScopedEnvironment mEnvironment;
};

TEST_F(StandardFoldersTest, HomeComesFromTheEnvironmentOrTheUserDatabase) {
  EXPECT_EQ(KsStandardFolder(kKsHomeFolder, false), mDir / "home");
  // A trailing slash is dropped, so "home/" and "home" give the same path.
  mEnvironment.Set("HOME", mDir / "home/");
  EXPECT_EQ(KsStandardFolder(kKsHomeFolder, false), mDir / "home");
  EXPECT_FALSE(KsFileExists(mDir / "home"));
  KsStandardFolder(kKsHomeFolder, true);
  EXPECT_TRUE(KsIsFolder(mDir / "home"));

  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  for (bool unset : {false, true}) {
    SCOPED_TRACE(unset ? "unset" : "empty");
    if (unset) {
      mEnvironment.Unset("HOME");
    } else {
      mEnvironment.Set("HOME", "");
    }
    EXPECT_EQ(KsStandardFolder(kKsHomeFolder, false), entry->pw_dir);
  }
}

TEST_F(StandardFoldersTest, UserLibraryFollowsXdgDataHome) {
  const struct {
    const char* label;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"unset", std::nullopt, mDir / "home/.local/share"},
      {"empty", "", mDir / "home/.local/share"},
      {"relative, which the convention ignores", "relative/data", mDir / "home/.local/share"},
      {"absolute", mDir / "data", mDir / "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.value) {
      mEnvironment.Set("XDG_DATA_HOME", *c.value);
    } else {
      mEnvironment.Unset("XDG_DATA_HOME");
    }
    // The product folder is the user library plus one fixed name, so each row checks both: a
    // relative "relative/data" leaves both below home/.local/share.
    EXPECT_EQ(KsStandardFolder(kKsUserLibraryFolder, false), c.expected);
    EXPECT_EQ(KsProductFolder(false), c.expected + "/Kestrun Server");
  }
}

TEST_F(StandardFoldersTest, ProductFolderIsCreatedWithItsParents) {
  const std::string product = KsProductFolder(true);
  EXPECT_EQ(product, mDir / "home/.local/share/Kestrun Server");
  EXPECT_TRUE(KsIsFolder(product));
  EXPECT_EQ(PermissionsOf(product), 0700u);
}

TEST_F(StandardFoldersTest, MachineLibraryAndUnknownNumbers) {
  EXPECT_EQ(KsStandardFolder(kKsMachineLibraryFolder, false), "/var/lib");
  for (int32_t number : {0, 2, 3, 12, -1}) {
    SCOPED_TRACE(number);
    try {
      KsStandardFolder(number, false);
      ADD_FAILURE() << "no exception";
    } catch (const HierarchicalException& e) {
      EXPECT_TRUE(e.FirstIs(KsClassCode("fold"), 1));
    }
  }
}

TEST_F(StandardFoldersTest, TemporaryFolderIsPrivateAndMadeOnDemand) {
  const std::string expected = mDir / "run/kestrun";
  EXPECT_EQ(KsStandardFolder(kKsTemporaryFolder, false), expected);
  EXPECT_FALSE(KsFileExists(expected));

  // A folder made with mode 0700 under this mask would end up 0500, so the 0700 expected below
  // holds only if the mode does not depend on the mask.
  const mode_t oldMask = ::umask(0277);  // would leave even the owner without write access
  EXPECT_EQ(KsStandardFolder(kKsTemporaryFolder, true), expected);
  ::umask(oldMask);
  EXPECT_TRUE(KsIsFolder(expected));
  EXPECT_EQ(PermissionsOf(expected), 0700u);
  EXPECT_EQ(KsStandardFolder(kKsTemporaryFolder, true), expected);  // exists: accepted
}

TEST_F(StandardFoldersTest, TemporaryFolderFallsBackToTmpWhenRuntimeFolderIsUnusable) {
  const std::string fallback = "/tmp/kestrun-" + std::to_string(getuid());
  KsWriteFileAtomic(mDir / "file", "");
  const struct {
    const char* label;
    std::optional<std::string> value;
  } cases[] = {
      {"unset", std::nullopt},
      {"relative", "run"},
      {"missing", mDir / "missing"},
      {"not a folder", mDir / "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.value) {
      mEnvironment.Set("XDG_RUNTIME_DIR", *c.value);
    } else {
      mEnvironment.Unset("XDG_RUNTIME_DIR");
    }
    // Without create, so the test leaves /tmp as it was.
    EXPECT_EQ(KsStandardFolder(kKsTemporaryFolder, false), fallback);
  }
}

TEST_F(StandardFoldersTest, UnsafeTemporaryFolderIsRefused) {
  const std::string path = mDir / "run/kestrun";
  KsCreateFolder(mDir / "elsewhere", 0700);
  struct Case {
    const char* label;
    std::function<void()> prepare;
  };
  // Each case puts something unacceptable at the same path. The link's target is itself a private
  // 0700 folder, so the refusal is about the link and not about what it leads to.
  const Case cases[] = {
      {"readable by others",
       [&] {
         KsCreateFolder(path, 0700);
         ::chmod(path.c_str(), 0755);
       }},
      {"writable by the group",
       [&] {
         KsCreateFolder(path, 0700);
         ::chmod(path.c_str(), 0770);
       }},
      {"symbolic link to a private folder",
       [&] { ASSERT_EQ(::symlink((mDir / "elsewhere").c_str(), path.c_str()), 0); }},
      {"a file", [&] { KsWriteFileAtomic(path, "", 0600); }},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (geteuid() == 0) {
    // Only root can give a folder away; others cannot make this case.
    all.push_back({"owned by another user", [&] {
                     KsCreateFolder(path, 0700);
                     ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                   }});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.label);
    c.prepare();
    // A lookup without create must refuse as well, or a caller would be handed the path of a
    // folder that others can reach.
    for (bool create : {false, true}) {
      try {
        KsStandardFolder(kKsTemporaryFolder, create);
        ADD_FAILURE() << "accepted, create " << create;
      } catch (const HierarchicalException& e) {
        EXPECT_TRUE(e.FirstIs(KsClassCode("fold"), 3)) << e.what();
        EXPECT_NE(e.First().name.find(path), std::string::npos) << e.First().name;
      }
    }
    // Clears the path whether it holds a folder, a link or a file; otherwise the next case would
    // meet the remains of this one.
    EXPECT_TRUE(KsDeleteFile(path));
  }
}

}  // namespace
