// The Indexer object as built: program path, arguments, lanes, initial state, the
// preferences read at construction, the remote-connection rule and the failure log.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ObjectTestSupport.h"
#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"

namespace {

using object_test::FileLines;
using object_test::IndexerEnvironment;
using object_test::kIndexerDomain;
using object_test::kSharedDomain;
using object_test::MakeIndexer;

// Builds Indexer objects and compares their public fields with tables of expected values, then
// calls the remote-connection rule and the exception logging directly. An IndexerEnvironment comes
// before MakeIndexer in these tests, because the constructor takes the home folder and the
// preferences from what the environment has set up. The table tests that write preferences make a
// new environment for each case, so no key survives into the next one. The logging tests share a
// fixture that lends its own log file to the indexer through a plain pointer.
std::string WorkingFolder() {
  // With a null buffer and size 0, glibc's getcwd allocates the result itself, so it has to be
  // released with free. On failure it returns null, which gives an empty folder here, and free
  // accepts null.
  char* current = getcwd(nullptr, 0);
  std::string folder = current ? current : "";
  std::free(current);
  return folder;
}

TEST(IndexerConstruction, ProgramPath) {
  IndexerEnvironment environment;
  const std::string cwd = WorkingFolder();
  struct Case {
    const char* given;
    std::string expected;
  };
  // A relative path gets the working folder in front but is not tidied, so the "./" stays in the
  // result. For a bundle both steps apply: "Kestrun.app/Contents/MacOS/..." is made absolute and
  // then cut after ".app". The cut needs a whole "/Contents/MacOS/" followed by a file name, which
  // is why a path ending in "MacOS" and one with "MacOSX" come back whole.
  const Case cases[] = {
      {"/usr/local/bin/KSServerFileIndexer", "/usr/local/bin/KSServerFileIndexer"},
      {"bin/KSServerFileIndexer", cwd + "/bin/KSServerFileIndexer"},
      {"./KSServerFileIndexer", cwd + "/./KSServerFileIndexer"},
      {"/Applications/Kestrun.app/Contents/MacOS/KSServerFileIndexer", "/Applications/Kestrun.app"},
      {"Kestrun.app/Contents/MacOS/KSServerFileIndexer", cwd + "/Kestrun.app"},
      // A bundle inside a bundle names the innermost one.
      {"/A.app/Contents/MacOS/B.app/Contents/MacOS/indexer", "/A.app/Contents/MacOS/B.app"},
      // Only the executable folder of a bundle is cut.
      {"/opt/K.app/Contents/Resources/indexer", "/opt/K.app/Contents/Resources/indexer"},
      {"/opt/Kestrun.app/Contents/MacOS", "/opt/Kestrun.app/Contents/MacOS"},
      {"/opt/Kestrun.apps/Contents/MacOSX/indexer", "/opt/Kestrun.apps/Contents/MacOSX/indexer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeIndexer(c.given)->mProgramPath, c.expected) << c.given;
  }
}

TEST(IndexerConstruction, ArgumentsLanesAndInitialState) {
  IndexerEnvironment environment;
  const std::vector<std::string> arguments = {"/tmp/params-1", "/tmp/results-1", "extra"};
  // The two clock readings enclose the construction. The time of the last disk check can then be
  // tested as a range, since its exact second is not predictable.
  const int64_t before = CDateTime::CurrentSeconds();
  auto indexer = MakeIndexer("/usr/local/bin/KSServerFileIndexer", arguments);
  const int64_t after = CDateTime::CurrentSeconds();

  EXPECT_EQ(indexer->mArguments, arguments);

  ASSERT_EQ(indexer->mActionLanes.size(), 3u);
  std::set<const void*> lanes;
  for (const auto& lane : indexer->mActionLanes) {
    EXPECT_TRUE(lane.empty());
    lanes.insert(&lane);
  }
  EXPECT_EQ(lanes.size(), 3u) << "each priority needs its own lane";

  EXPECT_EQ(indexer->mStatus, 100);
  EXPECT_EQ(indexer->mLastLoggedStatus, 100);
  EXPECT_EQ(indexer->mSearch.progressAction.load(), 0);
  EXPECT_FLOAT_EQ(indexer->mSearch.progressValue.load(), -1.0f);
  EXPECT_GE(indexer->mLastDiskCheck, before);
  EXPECT_LE(indexer->mLastDiskCheck, after);
  EXPECT_EQ(indexer->mUpdates.next, 0);
  EXPECT_FALSE(indexer->mQuit);
  EXPECT_EQ(indexer->mEngine, nullptr);
  EXPECT_EQ(indexer->mLog, nullptr);
  // The home path comes from the HOME variable that the environment has redirected into its
  // temporary folder.
  EXPECT_EQ(indexer->mHomePath, environment.Home());
}

TEST(IndexerConstruction, ParentFolderPreferences) {
  struct Case {
    const char* what;
    std::vector<std::string> indexerPrefs;
    std::vector<std::string> sharedPrefs;
    bool relative;
    bool full;
  };
  // The two flags are independent of each other, so both may be true at once. A key in the
  // indexer's own domain wins even when its value is false, and a value of another type counts as
  // no value.
  const Case cases[] = {
      {"absent", {}, {}, false, false},
      {"both true",
       {"UseRelativePathForParentFolder = bool:true", "UseFullPathForParentFolder = bool:true"},
       {},
       true,
       true},
      {"one true, one false",
       {"UseRelativePathForParentFolder = bool:false", "UseFullPathForParentFolder = bool:true"},
       {},
       false,
       true},
      {"from the shared domain", {}, {"UseRelativePathForParentFolder = bool:true"}, true, false},
      {"the indexer's domain first",
       {"UseFullPathForParentFolder = bool:false"},
       {"UseFullPathForParentFolder = bool:true"},
       false,
       false},
      {"not a boolean", {"UseRelativePathForParentFolder = string:true"}, {}, false, false},
  };
  for (const Case& c : cases) {
    IndexerEnvironment environment;
    // An empty list still writes a file, only without lines. "absent" therefore means that the key
    // is missing, not the file.
    environment.WritePrefs(kIndexerDomain, c.indexerPrefs);
    environment.WritePrefs(kSharedDomain, c.sharedPrefs);
    // The files must be complete before this call, because the constructor is what reads them;
    // nothing in this test reloads them later.
    auto indexer = MakeIndexer();
    EXPECT_EQ(indexer->mUseRelativePathForParentFolder, c.relative) << c.what;
    EXPECT_EQ(indexer->mUseFullPathForParentFolder, c.full) << c.what;
  }
}

TEST(IndexerConstruction, PeriodicCommitSeconds) {
  struct Case {
    const char* what;
    std::vector<std::string> indexerPrefs;
    int64_t seconds;
  };
  // Values from 1 to 600 are taken as they are. Anything outside that range falls back to 600 and
  // is not moved to the nearest limit: 0 gives 600, not 1.
  const Case cases[] = {
      {"absent", {}, 600},
      {"one second", {"PeriodicCommitSeconds = int:1"}, 1},
      {"the default itself", {"PeriodicCommitSeconds = int:600"}, 600},
      {"zero", {"PeriodicCommitSeconds = int:0"}, 600},
      {"negative", {"PeriodicCommitSeconds = int:-5"}, 600},
      {"above the default", {"PeriodicCommitSeconds = int:601"}, 600},
      {"not an integer", {"PeriodicCommitSeconds = string:2"}, 600},
  };
  for (const Case& c : cases) {
    IndexerEnvironment environment;
    environment.WritePrefs(kIndexerDomain, c.indexerPrefs);
    auto indexer = MakeIndexer();
    EXPECT_EQ(indexer->mPeriodicCommitSeconds, c.seconds) << c.what;
  }
}

TEST(IndexerConstruction, SystemVersion) {
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  int major = 0, minor = 0, patch = 0;
  // Reads the leading numbers of the release text and stops at the first character that does not
  // fit, so "5.15.0-91-generic" gives 5, 15 and 0. A part that is not there keeps its 0.
  std::sscanf(names.release, "%d.%d.%d", &major, &minor, &patch);
  const OSVersion kernel{uint8_t(major), uint8_t(minor), uint8_t(patch)};

  struct Case {
    const char* what;
    std::vector<std::string> indexerPrefs;
    std::vector<std::string> sharedPrefs;
    OSVersion expected;
  };
  // A version with fewer than three parts is filled up with zeros, so "12.1" is expected as 12, 1,
  // 0.
  const Case cases[] = {
      {"kernel release without the preference", {}, {}, kernel},
      {"preference", {"SystemVersion = string:11.6.2"}, {}, {11, 6, 2}},
      {"preference in the shared domain", {}, {"SystemVersion = string:12.1"}, {12, 1, 0}},
      {"empty preference", {"SystemVersion = string:"}, {}, kernel},
  };
  for (const Case& c : cases) {
    IndexerEnvironment environment;
    environment.WritePrefs(kIndexerDomain, c.indexerPrefs);
    environment.WritePrefs(kSharedDomain, c.sharedPrefs);
    EXPECT_EQ(MakeIndexer()->mSystemVersion, c.expected) << c.what;
  }
}

TEST(IndexerRemoteConnections, FollowTheSourceOfThisIndex) {
  using Source = StarterSettings::Source;
  using User = StarterSettings::User;
  struct Case {
    const char* what;
    std::vector<Source> sources;
    std::vector<User> users;
    bool accepts;
  };
  // The sources and users below differ from one another in as little as possible, so that each
  // case turns on a single property. mineRemote has the same ID as mine and adds the permission,
  // while otherRemote has the permission under a different ID.
  Source mine;
  mine.ID = 0x10007;
  Source mineRemote = mine;
  mineRemote.AllowRemoteConnection = true;
  Source otherRemote;
  otherRemote.ID = 0x10008;
  otherRemote.AllowRemoteConnection = true;
  User remoteAdmin;
  remoteAdmin.Name = "admin";
  remoteAdmin.Admin = true;
  remoteAdmin.RemoteAdmin = true;
  // Still an administrator, but without the remote right. The pair shows that Admin alone does not
  // open the index to remote connections.
  User localAdmin = remoteAdmin;
  localAdmin.RemoteAdmin = false;

  // Permission comes from either of two places: the source whose ID equals the indexer's
  // mSourceID, or a user with the remote administrator right. The second is enough even when the
  // own source refuses.
  const Case cases[] = {
      {"no sources", {}, {}, false},
      {"own source allows", {mineRemote}, {}, true},
      {"own source refuses", {mine}, {}, false},
      {"only another source allows", {mine, otherRemote}, {}, false},
      {"own source missing", {otherRemote}, {}, false},
      {"remote administrator", {mine}, {remoteAdmin}, true},
      {"local administrator only", {mine}, {localAdmin}, false},
  };
  for (const Case& c : cases) {
    IndexerEnvironment environment;
    auto indexer = MakeIndexer();
    // The settings are put straight into the object after construction, so the rule is tested
    // without a settings file.
    indexer->mSourceID = mine.ID;
    indexer->mServerSettings.Sources = c.sources;
    indexer->mServerSettings.Users = c.users;
    EXPECT_EQ(indexer->AcceptsRemoteConnections(), c.accepts) << c.what;
  }
}

class IndexerLogException : public ::testing::Test {
 protected:
  // The log is opened here but not yet handed to the indexer. Each test sets mLog itself, which
  // lets one of them run without a log.
  void SetUp() override {
    mIndexer = MakeIndexer();
    mPath = mEnvironment.Root() / "logs/KestrunIndexer.log";
    mLog.Open(mPath, 8 * 1024 * 1024);
  }
  // Members are destroyed in reverse order, so mLog goes before mIndexer. Without this reset the
  // indexer would hold a pointer to a destroyed log while its own destructor runs.
  void TearDown() override { mIndexer->mLog = nullptr; }

  // Declared first so that the private folders and variables exist before the indexer is built and
  // last until it is gone.
  IndexerEnvironment mEnvironment;
  object_test::IndexerPtr mIndexer;
  CLogFile mLog;
  std::string mPath;
};

TEST_F(IndexerLogException, HeaderWithContextThenOneLinePerLevel) {
  // The arguments are the class code, what, when, err and an optional name, in the order in which
  // the log line prints them. This first level is also the first one logged; added levels follow
  // in the order of the calls.
  HierarchicalException failure(KsClassCode("file"), 1, 1, 2, "/missing/Config");
  failure.AddLevel(KsClassCode("Indx"), -6, 1, 0);
  failure.AddLevel(KsClassCode("std "), 7, 100, 0, "bad thing");
  mIndexer->mLog = &mLog;
  mIndexer->LogException(failure, "Indexer::Run preamble");

  const std::vector<std::string> lines = FileLines(mPath);
  // One header line and one line for each of the three levels.
  ASSERT_EQ(lines.size(), 4u);
  const std::string header = "### HIERARCHICAL EXCEPTION CAUGHT Indexer::Run preamble ###";
  // Guards the subtraction below: with a line shorter than the header the unsigned difference
  // would wrap round. Only the end of the line is compared, because a time that changes from run
  // to run stands before it.
  ASSERT_GE(lines[0].size(), header.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - header.size()), header);
  EXPECT_NE(lines[0], header) << "the header line is timed";
  EXPECT_EQ(lines[1], "    class=file, what=1, when=1, err=2, name=/missing/Config");
  EXPECT_EQ(lines[2], "    class=Indx, what=-6, when=1, err=0, name=");
  EXPECT_EQ(lines[3], "    class=std , what=7, when=100, err=0, name=bad thing");
}

TEST_F(IndexerLogException, NullContextWritesAnEmptyOne) {
  mIndexer->mLog = &mLog;
  mIndexer->LogException(HierarchicalException(KsClassCode("Kest"), 3, 2, 1), nullptr);
  const std::vector<std::string> lines = FileLines(mPath);
  ASSERT_EQ(lines.size(), 2u);
  // The blank at the front checks that the time is set apart from the header. The two blanks
  // before the last "###" are what remains around an empty context.
  const std::string header = " ### HIERARCHICAL EXCEPTION CAUGHT  ###";
  ASSERT_GE(lines[0].size(), header.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - header.size()), header);
  EXPECT_EQ(lines[1], "    class=Kest, what=3, when=2, err=1, name=");
}

TEST_F(IndexerLogException, NothingWithoutALog) {
  mIndexer->mLog = nullptr;
  EXPECT_NO_THROW(
      mIndexer->LogException(HierarchicalException(KsClassCode("Indx"), 6, 1, 0), "ctx"));
  // FileLines gives an empty list for a missing file as well as for an empty one, so this holds
  // whether or not opening the log created the file.
  EXPECT_TRUE(FileLines(mPath).empty());
}

}  // namespace
