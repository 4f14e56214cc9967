// Unit registration on real files in a sandbox: the refusals, what is never replaced or
// removed, and when systemctl is asked to reload (a recording runner stands for it; the
// daemon's own test runs the real systemd tools on what is written).
#include "runtime/StartupRegistration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/FileServices.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLabel[] = "com.example.test";

// Stands in for running a tool: it notes the program and its arguments joined by single spaces and
// starts nothing. The output always says that the tool ran, so success or failure rests on status
// alone.
class RecordingRunner : public KsToolRunner {
 public:
  KsToolOutput Run(const std::string& program, const std::vector<std::string>& arguments) override {
    std::string call = program;
    for (const std::string& argument : arguments) call += " " + argument;
    calls.push_back(call);
    KsToolOutput output;
    output.ran = true;
    output.status = status;
    return output;
  }
  std::vector<std::string> calls;
  // The exit status that later calls report; a test sets it to 1 to play a failing systemctl.
  int status = 0;
};

class StartupRegistrationTest : public ::testing::Test {
 protected:
  // Only the bin folder and the program are made here. The unit folders and both manager marks are
  // just names, so a test starts with no manager running and nothing registered.
  void SetUp() override {
    mFolders.user = mDir / "user";
    mFolders.system = mDir / "system";
    mFolders.systemManagerMark = mDir / "run-system";
    mFolders.userManagerMark = mDir / "run-user";
    mFolders.systemctl = "/usr/bin/systemctl";
    fs::create_directories(mDir / "bin");
    mProgram = mDir / "bin/KSServerStarter";
    // A real executable is needed, because registration refuses a path that is not an executable
    // file.
    fs::copy_file("/bin/true", mProgram);
  }
  // An empty program means the copy made in SetUp; the refusal tests pass their own path.
  KsStartupOutcome Register(bool system, const std::string& program = {}) {
    return KsRegisterStartupProcess(mRunner, mFolders, program.empty() ? mProgram : program, kLabel,
                                    system, {"-launcher", "launchd"});
  }
  std::string UnitPath(bool system) const {
    return (system ? mFolders.system : mFolders.user) + "/" + kLabel + ".service";
  }
  // The link that enables the unit sits in the wants folder of a target, which differs by kind:
  // for a user unit it is user/default.target.wants/com.example.test.service.
  std::string LinkPath(bool system) const {
    return (system ? mFolders.system + "/multi-user.target.wants/"
                   : mFolders.user + "/default.target.wants/") +
           kLabel + ".service";
  }

  ScopedTempDir mDir;
  KsStartupUnitFolders mFolders;
  std::string mProgram;
  RecordingRunner mRunner;
};

TEST_F(StartupRegistrationTest, WithoutAManagerNothingIsCalledAndWithOneItReloadsOnChange) {
  ASSERT_TRUE(Register(false).done);
  EXPECT_TRUE(mRunner.calls.empty()) << "no manager runs";
  ASSERT_TRUE(KsUnregisterStartupProcess(mRunner, mFolders, kLabel, false).done);
  EXPECT_TRUE(mRunner.calls.empty());

  // The mere existence of this file counts as a running user manager; its content is empty. From
  // here on a change leads to a reload.
  KsWriteFileAtomic(mFolders.userManagerMark, "");
  ASSERT_TRUE(Register(false).done);
  EXPECT_EQ(mRunner.calls, std::vector<std::string>{"/usr/bin/systemctl --user daemon-reload"});
  // The same unit again changes nothing, and nothing is reloaded.
  const KsStartupOutcome again = Register(false);
  EXPECT_TRUE(again.done);
  EXPECT_NE(again.text.find("in place"), std::string::npos);
  EXPECT_EQ(mRunner.calls.size(), 1u);
  // A failed reload is told, the unit stays registered.
  mRunner.status = 1;
  // The runner now reports 1, yet the outcome is still done: the failed reload shows only in the
  // text.
  const KsStartupOutcome removed = KsUnregisterStartupProcess(mRunner, mFolders, kLabel, false);
  EXPECT_TRUE(removed.done);
  EXPECT_NE(removed.text.find("daemon-reload failed"), std::string::npos) << removed.text;
  // Registering and unregistering may reload the manager but must not start or stop the service.
  // The leading space makes the search match a systemctl verb and not part of a longer word.
  for (const std::string& call : mRunner.calls) {
    EXPECT_EQ(call.find(" start"), std::string::npos);
    EXPECT_EQ(call.find(" stop"), std::string::npos);
  }
}

TEST_F(StartupRegistrationTest, RefusedRegistrationsChangeNothing) {
  // The line break is part of one folder name. Written as it is into a unit, the path would end
  // its line there and the rest would read as a directive of its own.
  const std::string controlled = mDir / "bin\nExecStartPre=evil";
  fs::create_directories(controlled);
  fs::copy_file("/bin/true", controlled + "/KSServerStarter");
  for (const char* name : {"dollar$", "back\\slash", "quote\""}) {
    fs::create_directories(mDir / name);
    fs::copy_file("/bin/true", mDir / (std::string(name) + "/KSServerStarter"));
  }
  struct Row {
    const char* label;
    std::string program;
    bool system;
    const char* why;
  };
  // The dollar, backslash and quote rows look for the same "'$'" in the text, since one message
  // covers these characters.
  const Row rows[] = {
      {"a control character", controlled + "/KSServerStarter", false, "control character"},
      {"a control character, as root", controlled + "/KSServerStarter", true, ""},
      {"a dollar", mDir / "dollar$/KSServerStarter", false, "'$'"},
      {"a backslash", mDir / "back\\slash/KSServerStarter", false, "'$'"},
      {"a quote", mDir / "quote\"/KSServerStarter", false, "'$'"},
      {"not absolute", "bin/KSServerStarter", false, "not absolute"},
      {"no program", mDir / "bin/missing", false, "not an executable file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const KsStartupOutcome outcome = Register(row.system, row.program);
    EXPECT_FALSE(outcome.done);
    EXPECT_NE(outcome.text.find(row.why), std::string::npos) << outcome.text;
    // symlink_status does not follow links, so a dangling link left behind would be noticed too; a
    // plain exists would miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(UnitPath(row.system))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(LinkPath(row.system))));
  }
  EXPECT_TRUE(mRunner.calls.empty());
}

TEST_F(StartupRegistrationTest, UnitsAndLinksNotOursAreNeverReplacedOrRemoved) {
  struct Row {
    const char* label;
    bool foreignUnit;  // else a foreign link
  };
  for (const Row& row : {Row{"a foreign unit", true}, Row{"a foreign link", false}}) {
    SCOPED_TRACE(row.label);
    fs::remove_all(mFolders.user);
    // Makes the wants folder and with it the user folder above, so both the foreign unit and the
    // foreign link have a place to go.
    fs::create_directories(fs::path(LinkPath(false)).parent_path());
    if (row.foreignUnit) {
      KsWriteFileAtomic(UnitPath(false), "[Service]\nExecStart=/bin/true\n");
    } else {
      fs::create_symlink("/lib/systemd/system/other.service", LinkPath(false));
    }
    const auto before = fs::exists(UnitPath(false)) ? KsReadFile(UnitPath(false)) : "";
    EXPECT_FALSE(Register(false).done);
    if (row.foreignUnit) {
      EXPECT_FALSE(KsUnregisterStartupProcess(mRunner, mFolders, kLabel, false).done);
      EXPECT_EQ(KsReadFile(UnitPath(false)), before);
    } else {
      // The unit itself is free to write in this row, but the taken link refuses the whole
      // registration, and no unit may be left half registered.
      EXPECT_FALSE(fs::exists(UnitPath(false)));
      // Compares the link's stored target as text, so the other unit need not exist on this
      // machine.
      EXPECT_EQ(fs::read_symlink(LinkPath(false)), "/lib/systemd/system/other.service");
    }
  }
  // A folder in place of our unit is not ours either.
  fs::remove_all(mFolders.user);
  fs::create_directories(UnitPath(false));
  EXPECT_FALSE(Register(false).done);
  EXPECT_FALSE(KsUnregisterStartupProcess(mRunner, mFolders, kLabel, false).done);
  EXPECT_TRUE(fs::is_directory(UnitPath(false)));
}

TEST_F(StartupRegistrationTest, OnlyRootOwnedFoldersWritableByNobodyElseCountAsSafe) {
  if (geteuid() != 0) GTEST_SKIP() << "ownership by root needs root";
  const std::string folder = mDir / "chain";
  // The rows work on the chain chain/sticky/inner/KSServerStarter, each changing the mode or owner
  // of one element and asking about the program at its end.
  fs::create_directories(folder + "/sticky/inner");
  const std::string program = folder + "/sticky/inner/KSServerStarter";
  fs::copy_file("/bin/true", program);
  std::string why;
  // The check also looks at the folders above the program, so a sandbox that fails it would turn
  // the rows expected to pass into failures that say nothing about them.
  if (!KsOnlyRootCanChange(mDir.Path(), why)) GTEST_SKIP() << "the sandbox itself: " << why;
  struct Row {
    const char* label;
    std::string path;  // changed before the check
    mode_t mode;
    uid_t owner;
    bool safe;
  };
  // In a sticky folder only the owner of an entry, the owner of the folder or root can rename or
  // remove it. So 01777 is accepted above a folder of root's, while 0777 lets anybody swap that
  // folder for another.
  const Row rows[] = {
      {"all root's, 0755", folder, 0755, 0, true},
      {"a sticky folder anybody may write, the entry below root's", folder + "/sticky", 01777, 0,
       true},
      {"a folder anybody may write", folder + "/sticky", 0777, 0, false},
      {"a folder of the group", folder + "/sticky/inner", 0775, 0, false},
      {"a folder of another user", folder + "/sticky/inner", 0755, 65534, false},
      {"the entry below a sticky folder another user's", folder + "/sticky/inner", 0755, 65534,
       false},
      {"the program writable by others", program, 0757, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Puts the whole chain back to root and 0755 first, so that the change of the row before does
    // not decide this one.
    for (const std::string& path : {folder, folder + "/sticky", folder + "/sticky/inner"}) {
      chmod(path.c_str(), 0755);
      chown(path.c_str(), 0, 0);
    }
    chmod(program.c_str(), 0755);
    chmod(row.path.c_str(), row.mode);
    chown(row.path.c_str(), row.owner, 0);
    // Emptied so that a text found after a refusal comes from this call and not from an earlier
    // row.
    why.clear();
    EXPECT_EQ(KsOnlyRootCanChange(program, why), row.safe) << why;
    if (!row.safe) {
      EXPECT_FALSE(why.empty());
    }
    // Through a symbolic link the real path counts.
    const std::string link = mDir / "link";
    // Does nothing in the first row; later the old link must go, because create_symlink fails on
    // an existing name.
    fs::remove(link);
    fs::create_symlink(program, link);
    EXPECT_EQ(KsOnlyRootCanChange(link, why), row.safe);
  }
}

// In a unit's command line a percent sign opens a specifier and a dollar sign a variable, so each
// is doubled to stand for itself. Backslash and quote get a backslash, and the whole is put in
// quotes to keep the space: a b%c$d becomes "a b%%c$$d".
TEST(StartupUnitTextTest, QuotingFollowsSystemdsRules) {
  EXPECT_EQ(KsSystemdQuoted("a b%c$d\\e\"f"), "\"a b%%c$$d\\\\e\\\"f\"");
  EXPECT_EQ(KsSystemdExecutable("/opt/100% sure/KSServerStarter"),
            "\"/opt/100%% sure/KSServerStarter\"");
  const std::string text =
      KsStartupUnitText("/opt/k/KSServerStarter", {"-launcher", "launchd"}, false);
  // The text up to the first line break must be exactly the marker line, with nothing written
  // before it.
  EXPECT_EQ(text.substr(0, text.find('\n')), kKsStartupUnitFirstLine);
  EXPECT_EQ(text.find("network-online"), std::string::npos) << "a user session has no such target";
}

}  // namespace
