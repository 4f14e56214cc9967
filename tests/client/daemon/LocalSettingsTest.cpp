// What the engine settings file keeps for the apps: the history and its settings, the
// bookmarks, the removal of a server (and of a listener); the file stays 0600 and is written
// only when something changed. And ks-admin's trust command on the pins of that file.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/HierarchicalException.h"
#include "client/daemon/DaemonFixture.h"
#include "runtime/FileServices.h"

namespace engine_test {
namespace {

// Input shared by the tests, made so that each value read back can be told from a default. The
// history gives three of its settings and leaves two out; Days 0 differs from the 30 used without
// a file. The bookmarks come in kinds 1, 2, 1, so asking for kind 1 must skip the middle one and
// keep the file's order. The text is also compared byte for byte with the file after a write that
// has nothing to save, so its final newline counts.
const char kSettings[] =
    "<KSSearchCenterSettings>"
    "<Server><Host>kept.example</Host><Port>6100</Port></Server>"
    "<History><Days>0</Days><KeepSearches>false</KeepSearches><KeepServers>true</KeepServers>"
    "<Item>alpha words</Item><Item>beta</Item></History>"
    "<Bookmark><Kind>1</Kind><Name>Plain</Name><Default>false</Default>"
    "<Query><Text>first</Text><Fields>255</Fields><Operator>4</Operator></Query></Bookmark>"
    "<Bookmark><Kind>2</Kind><Name>A server</Name><Host>h.example</Host><Port>6200</Port>"
    "</Bookmark>"
    "<Bookmark><Kind>1</Kind><Name>Reports</Name><Default>true</Default>"
    "<SearchFolder>/srv/reports</SearchFolder>"
    "<Query><Text>quarterly</Text></Query><Query><Text>2026</Text><Fields>3</Fields></Query>"
    "</Bookmark>"
    "</KSSearchCenterSettings>\n";

// Permission bits alone, without the file type. A failed stat gives 0, so a missing file can't
// pass a check for 0600.
uint32_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

class ClientEngineSettingsFile : public ::testing::Test {
 protected:
  // The engine remembers the path given here: the later write call takes only the engine. A
  // missing file is accepted and leaves the defaults. The caller releases the result. With the
  // fourth argument false there is no local starter, so the sources counted are those of the file.
  KSSearchCenterRef Read() {
    KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
    KSReadSearchCenterSettings(center, mPath.c_str(), nullptr);
    return center;
  }

  // Must stay declared before mPath, whose initializer calls it.
  PrivateHome mHome;
  std::string mPath = mHome.Root() + "/engine.prefs";
};

TEST_F(ClientEngineSettingsFile, HistoryAndBookmarksAreReadAndOnlyAClearedHistoryIsWritten) {
  // Starts at 0644 so that the 0600 found later can only come from the engine's own write.
  KsWriteFileAtomic(mPath, kSettings, 0644);
  KSSearchCenterRef center = Read();
  int32_t days = -1;
  // The first and last flags start opposite to the expected values, as days does with -1, so a
  // call that left them untouched would fail.
  bool flags[5] = {true, true, true, true, false};
  KSSearchCenterGetHistorySettings(center, &days, &flags[0], &flags[1], &flags[2], &flags[3],
                                   &flags[4]);
  EXPECT_EQ(days, 0);
  // What the file does not say keeps its default (kept).
  const bool expected[5] = {false, true, true, true, true};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(flags[i], expected[i]) << "flag " << i;

  const KSBookmark* templates = nullptr;
  ASSERT_EQ(KSGetBookmarks(center, 1, &templates), 2);
  EXPECT_STREQ(templates[0].name, "Plain");
  EXPECT_FALSE(templates[0].isDefault);
  ASSERT_EQ(templates[0].queryCount, 1);
  EXPECT_STREQ(templates[0].queries[0].text, "first");
  EXPECT_EQ(templates[0].queries[0].fields, 255);
  EXPECT_EQ(templates[0].queries[0].searchOperator, 4);
  EXPECT_STREQ(templates[1].name, "Reports");
  EXPECT_TRUE(templates[1].isDefault);
  EXPECT_STREQ(templates[1].searchFolder, "/srv/reports");
  ASSERT_EQ(templates[1].queryCount, 2);
  EXPECT_EQ(templates[1].queries[0].fields, -1);  // absent: every field
  EXPECT_STREQ(templates[1].queries[1].text, "2026");
  const KSBookmark* servers = nullptr;
  ASSERT_EQ(KSGetBookmarks(center, 2, &servers), 1);
  EXPECT_STREQ(servers[0].host, "h.example");
  EXPECT_EQ(servers[0].port, 6200);
  // Starts non-null to show that a kind without bookmarks also clears the caller's pointer.
  const KSBookmark* none = templates;
  EXPECT_EQ(KSGetBookmarks(center, 3, &none), 0);
  EXPECT_EQ(none, nullptr);

  // Nothing changed: the file is left as it was.
  KSWriteSearchCenterSettings(center);
  EXPECT_EQ(ReadText(mPath), kSettings);
  // The first real change since reading, so the next write does replace the file.
  KSClearHistory(center);
  KSWriteSearchCenterSettings(center);
  KSReleaseSearchCenter(center);
  const std::string written = ReadText(mPath);
  EXPECT_EQ(written.find("alpha words"), std::string::npos) << written;
  EXPECT_EQ(ModeOf(mPath), 0600u);

  // A new engine reads what was kept: the settings, the bookmarks, the server.
  center = Read();
  days = -1;
  KSSearchCenterGetHistorySettings(center, &days, &flags[0], nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(days, 0);
  EXPECT_FALSE(flags[0]);
  EXPECT_EQ(KSGetBookmarks(center, 1, &templates), 2);
  EXPECT_STREQ(templates[1].queries[0].text, "quarterly");
  EXPECT_EQ(KSCountSources(center), 1);
  // An empty history cleared again changes nothing.
  const std::string before = ReadText(mPath);
  KSClearHistory(center);
  KSWriteSearchCenterSettings(center);
  EXPECT_EQ(ReadText(mPath), before);
  KSReleaseSearchCenter(center);
}

TEST_F(ClientEngineSettingsFile, WithoutAFileTheHistoryIsKeptThirtyDaysAndThereAreNoBookmarks) {
  KSSearchCenterRef center = Read();
  // Both values start away from the defaults expected below. The outputs not wanted are passed as
  // null.
  int32_t days = 0;
  bool servers = false;
  KSSearchCenterGetHistorySettings(center, &days, nullptr, nullptr, nullptr, nullptr, &servers);
  EXPECT_EQ(days, 30);
  EXPECT_TRUE(servers);
  EXPECT_EQ(KSGetBookmarks(center, 1, nullptr), 0);
  // Defaults alone are no change, so no file may appear.
  KSWriteSearchCenterSettings(center);
  EXPECT_FALSE(KsFileExists(mPath));
  KSReleaseSearchCenter(center);
}

TEST_F(ClientEngineSettingsFile,
       ARemovedServerGoesWithItsEntryAndAnUnregisteredListenerHearsNothing) {
  KsWriteFileAtomic(mPath, kSettings, 0600);
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, true, 1);
  KSReadSearchCenterSettings(center, mPath.c_str(), nullptr);
  Watcher watcher(center);
  // The local starter, asked for by the fourth argument above, takes index 0, which moves the
  // file's server to 1.
  KSSourceRef kept = KSGetSourceAt(center, 1);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(Describe(kept).host, "kept.example");

  KSRemoveSource(kept);
  EXPECT_EQ(KSCountSources(center), 1);  // the local starter
  // Each flag starts at the wrong answer, so the call has to set both.
  bool added = true;
  bool removed = false;
  EXPECT_EQ(KSGetSourceChangeAndUserInteractions(center, &watcher, &added, &removed, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr),
            kept);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(added);
  // Added again, it is a new source; the removed handle stays valid.
  KSSourceRef again = KSAddSource(center, "kept.example", 6100, false, true, false);
  EXPECT_NE(again, kept);
  EXPECT_STREQ(Describe(kept).host, "kept.example");
  KSWriteSearchCenterSettings(center);
  // Holds although the same host was just added again: with these arguments the new source doesn't
  // bring an entry back.
  EXPECT_EQ(ReadText(mPath).find("kept.example"), std::string::npos);

  // Neither the local starter nor an index can be removed.
  EXPECT_THROW(KSRemoveSource(KSGetLocalStarter(center)), HierarchicalException);

  // Empties the queue first, including the change from adding the server again. The null expected
  // after unregistering then speaks for other.example alone.
  while (KSGetSourceChange(center, &watcher)) {
  }
  KSUnregisterSourceNotification(center, &watcher);
  KSAddSource(center, "other.example", 6300, false, true, false);
  EXPECT_EQ(KSGetSourceChange(center, &watcher), nullptr);
  KSReleaseSearchCenter(center);
}

TEST_F(ClientEngineSettingsFile, KsAdminPinsAServersCertificateInTheSettingsFile) {
  // The pin as the list prints it, in lower case, while the step below passes it in upper case.
  const std::string sha(64, 'a');
  // Runs the program through the shell, with both output streams in one file that is read once it
  // has ended. An exit other than a normal one gives -1, which no step expects. The paths are in
  // single quotes, so they must not contain one.
  auto admin = [&](const std::string& arguments) {
    const std::string out = mHome.Root() + "/ks-admin.out";
    const std::string command = KS_ADMIN_PROGRAM " --server pinned.example:6400 --settings '" +
                                mPath + "' " + arguments + " >'" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out));
  };
  struct Step {
    const char* arguments;
    int status;
    std::string out;
  };
  // The order matters: each step is a new process, and only the settings file carries the pin from
  // one to the next. In the long add, seq yields 64 arguments and printf prints an A and zero
  // characters of each, which makes 64 A's.
  const Step steps[] = {
      {"trust list", 0, ""},
      {"trust add AA:AA", 1, ""},  // not a SHA-256: refused
      {"trust add", 1, "trust add takes the SHA-256; list and remove take nothing\n"},
      {"trust add \"$(printf 'A%.0s' $(seq 64))\"", 0, ""},
      {"trust list", 0, "pinned.example:6400\t" + sha + "\n"},
      {"trust remove", 0, ""},
      {"trust list", 0, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.arguments);
    const auto [status, out] = admin(step.arguments);
    EXPECT_EQ(status, step.status) << out;
    // A failing step with no expected text is checked by its status alone, as for AA:AA; its
    // message is shown only on a mismatch.
    if (step.status == 0 || !step.out.empty()) {
      EXPECT_EQ(out, step.out);
    }
  }
  // Nothing created the file beforehand, so this is the mode ks-admin gave it; it also shows that
  // removing the last pin leaves the file in place.
  EXPECT_EQ(ModeOf(mPath), 0600u);
}

}  // namespace
}  // namespace engine_test
