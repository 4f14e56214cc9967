// Log serving: the tail of one log, the list of an index's logs, the administrator-only
// frame of the three requests, and the refusal of anything that is not one of the index's
// own logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "foundation/StarterSettings.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "server/starter/CommandsTestSupport.h"

namespace {

using namespace commands_test;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The same value goes into the stored user record and into Login, so both sides of the login agree
// on one hash.
const std::string kAdminHash = SaltedHash("admin password");

// "L000000\n" to "L037499\n": 300000 bytes of numbered 8-byte lines.
std::string NumberedLines(int count) {
  // Each line is "L", six digits and a line feed, 8 bytes, as long as i stays below 1000000. The
  // tail test depends on that width when it turns a line number into a byte offset (line * 8).
  std::string text;
  char line[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "L%06d\n", i);
    text += line;
  }
  return text;
}

// Each test gets its own fixture object, hence a fresh Starter and an empty index folder, so logs
// and settings from one test don't reach the next. The helpers call the Starter's functions
// directly, except in the last test, which sends commands through a session.
class StarterLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mIndex = mFiles / "Main.ksindex";
    KsCreateFolder(mIndex);
  }

  // Replaces a file of that name, which lets a table test reuse one log name for every row. The
  // name need not be a log's: one test writes "Config" this way.
  void WriteLog(const std::string& name, const std::string& text) {
    KsWriteFileAtomic(KsJoinPath(mIndex, name), text);
  }

  // The items of one log as GetSourceLog makes them.
  Pairs Log(const std::string& name, int32_t maximum) {
    std::vector<XMLTree> items;
    // With null in place of an element name for the path, the result holds just the size and the
    // tail. A log that is refused adds nothing, so the returned list is then empty.
    mStarter.ProcessLogFile(mIndex, name.c_str(), maximum, nullptr, P::logSize, P::logTail, items);
    return Items(items);
  }

  // The element name is checked here for each item, so the callers compare plain file names and
  // their order.
  std::vector<std::string> LogNames(const char* family) {
    std::vector<XMLTree> items;
    mStarter.ProcessLogList(mIndex, family, items);
    std::vector<std::string> names;
    for (const auto& [element, name] : Items(items)) {
      EXPECT_EQ(element, P::logName);
      names.push_back(name);
    }
    return names;
  }

  void AddSource(int32_t id, const std::string& path) {
    // Only the ID and the path matter to the log requests tested here; the other fields keep their
    // defaults.
    StarterSettings::Source source;
    source.ID = id;
    source.Path = path;
    mStarter.GetSettingsStore().Sources.push_back(source);
  }

  // Members are built in this order and destroyed in reverse, so the home exists before the
  // Starter is constructed and outlives it.
  StarterHome mHome;
  Starter mStarter{Starter::CommandLine{}};
  ScopedTempDir mFiles;
  std::string mIndex;
};

TEST_F(StarterLogsTest, TheTailIsTheEndOfTheLogFromALineStart) {
  const std::string lines = NumberedLines(37500);
  ASSERT_EQ(lines.size(), 300000u);
  const std::string hundred = std::string(60, 'a') + "\n" + std::string(38, 'b') + "\n";
  std::string withNul = "first\nsecond";
  // The NUL is appended as a single char, because a string literal with an embedded NUL would end
  // there when appended. The file is 27 bytes long: 12 before the NUL, the NUL itself and 14 after
  // it.
  withNul += '\0';
  withNul += "after the NUL\n";

  struct Row {
    const char* what;
    std::string content;
    int32_t maximum;
    std::string tail;
  };
  // In the long log the cut falls at 300000 - 131072 = 168928 = 21116 * 8, exactly on a line
  // start, and that line is dropped all the same. The text of 100 bytes is kept whole at a maximum
  // of 100. At 20 the window is 19 times "b" and the final line feed, so nothing follows the first
  // line feed and the tail is empty.
  const Row rows[] = {
      // The last 131072 bytes start with line 21116, cut away as a possibly partial line.
      {"long log", lines, 131072, lines.substr(21117 * 8)},
      {"short log, first line included", hundred, 131072, hundred},
      {"exactly the maximum: never trimmed", hundred, 100, hundred},
      {"maximum 0", hundred, 0, ""},
      {"negative maximum counts as 0", hundred, -5, ""},
      {"cut without a line feed stays as it is", std::string(1000, 'x'), 10, std::string(10, 'x')},
      {"cut inside the last line", hundred, 20, ""},
      {"a text ends at its NUL", withNul, 131072, "first\nsecond"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteLog("KestrunIndexer.log", row.content);
    // The size is that of the whole file, not of the tail: the row with the NUL expects 27
    // although its tail has 12 bytes. An empty tail still comes with both items, which tells a
    // served log from a refused one.
    EXPECT_EQ(Log("KestrunIndexer.log", row.maximum),
              (Pairs{{P::logSize, std::to_string(row.content.size())}, {P::logTail, row.tail}}));
  }
}

TEST_F(StarterLogsTest, EachFamilyIsListedInOrderUpToItsFirstGap) {
  // Number 2 is absent from the indexer family, so number 3 must not be listed. The extractor
  // family has no unnumbered log and begins at 1. "KestrunIndexer temp.log" shares the prefix but
  // belongs to no numbered sequence.
  for (const char* name : {"KestrunIndexer.log", "KestrunIndexer1.log", "KestrunIndexer3.log",
                           "KestrunExtractor-1.log", "KestrunExtractor-2.log",
                           "KestrunIndexer temp.log", "auto-compact.log"}) {
    WriteLog(name, "x\n");
  }
  // All 200 numbers exist without a gap, so it is the upper bound that ends this family: the
  // unnumbered log and 1 to 127 are expected, 128 names in all.
  for (int i = 1; i <= 200; ++i) WriteLog("KestrunBenchmark" + std::to_string(i) + ".log", "x\n");
  std::vector<std::string> benchmark = {"KestrunBenchmark.log"};
  WriteLog(benchmark[0], "x\n");
  for (int i = 1; i <= 127; ++i)
    benchmark.push_back("KestrunBenchmark" + std::to_string(i) + ".log");

  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"KestrunIndexer", {"KestrunIndexer.log", "KestrunIndexer1.log"}},
      {"KestrunExtractor-", {"KestrunExtractor-1.log", "KestrunExtractor-2.log"}},
      {"KestrunCrawlerOnly", {}},
      {"auto-compact", {"auto-compact.log"}},
      {"KestrunBenchmark", benchmark},
  };
  for (const auto& [family, names] : rows) {
    SCOPED_TRACE(family);
    EXPECT_EQ(LogNames(family), names);
  }
  // Comes last because the rows above need the files in this folder.
  KsDeleteTree(mIndex);
  EXPECT_TRUE(LogNames("KestrunIndexer").empty()) << "no index folder, no logs";
}

TEST_F(StarterLogsTest, OnlyTheIndexsOwnLogsAreServed) {
  WriteLog("KestrunIndexer.log", "own log\n");
  WriteLog("UploadScript.log", "script log\n");
  WriteLog("Config", "<Config/>");
  KsWriteFileAtomic(mFiles / "KestrunIndexer.log", "beside the index\n");
  KsWriteFileAtomic(mFiles / "outside.txt", "outside\n");
  // The link's name fits the indexer family and its target exists, so a refusal can only come from
  // where the link leads.
  ASSERT_EQ(::symlink((mFiles / "outside.txt").c_str(),
                      KsJoinPath(mIndex, "KestrunIndexer2.log").c_str()),
            0);
  // A relative target is resolved from the link's own folder, so this leads to the log inside the
  // index and not to the file of the same name beside it.
  ASSERT_EQ(::symlink("KestrunIndexer.log", KsJoinPath(mIndex, "KestrunIndexer1.log").c_str()), 0);
  KsCreateFolder(KsJoinPath(mIndex, "KestrunIndexer3.log"));

  // The second value is the text expected from the log; an empty one means the name must be
  // refused. The path with "/../" shows that the place a path resolves to decides, since it leaves
  // the index and comes back into it.
  const std::pair<std::string, std::string> rows[] = {
      {"KestrunIndexer.log", "own log\n"},
      {KsJoinPath(mIndex, "UploadScript.log"), "script log\n"},  // the full path clients send
      {mIndex + "/../Main.ksindex/KestrunIndexer.log", "own log\n"},
      {"KestrunIndexer1.log", "own log\n"},  // a link that stays inside
      {"../KestrunIndexer.log", ""},
      {mFiles / "KestrunIndexer.log", ""},
      {"/etc/passwd", ""},
      {"KestrunIndexer2.log", ""},  // a link to a file outside the index
      {"KestrunIndexer3.log", ""},  // not a file
      {"Config", ""},               // in the index, but no log
      {"missing.log", ""},
      {"", ""},
  };
  for (const auto& [name, served] : rows) {
    SCOPED_TRACE(name);
    const Pairs items = Log(name, 131072);
    if (served.empty()) {
      // A refusal yields no items at all, not a size of 0 with an empty tail.
      EXPECT_TRUE(items.empty());
    } else {
      EXPECT_EQ(items, (Pairs{{P::logSize, std::to_string(served.size())}, {P::logTail, served}}));
    }
  }
  // The list names only what may be served: number 2 leads outside and ends the family.
  EXPECT_EQ(LogNames("KestrunIndexer"),
            (std::vector<std::string>{"KestrunIndexer.log", "KestrunIndexer1.log"}));
}

TEST_F(StarterLogsTest, OnlyAnAdministratorMayReadLogs) {
  WriteLog("KestrunIndexer.log", "own log\n");
  // Both the source and its log exist, so the refusals below come from the missing login and not
  // from an unknown ID.
  AddSource(7, mIndex);
  IdleConnection idle(mStarter);
  std::vector<XMLTree> items;
  mStarter.GetSourceLogs(idle.get(), 7, 131072, items);
  mStarter.GetSourceLogList(idle.get(), 7, items);
  mStarter.GetSourceLog(idle.get(), 7, "KestrunIndexer.log", 131072, items);
  // The three calls append to one list, so exactly one item each also proves that no log data was
  // added next to a refusal.
  EXPECT_EQ(Items(items),
            (Pairs{{P::notLoggedIn, ""}, {P::notLoggedIn, ""}, {P::notLoggedIn, ""}}));
}

TEST_F(StarterLogsTest, TheLogCommandsServeTheRequestedIndex) {
  WriteLog("KestrunIndexer.log", "indexer\n");
  WriteLog("KestrunBenchmark.log", "one\ntwo\n");
  WriteLog("auto-compact.log", "compact\n");
  AddSource(7, mIndex);
  AddSource(8, mFiles / "Other.ksindex");  // its folder does not exist
  StarterSettings::User admin;
  admin.UID = 1;
  admin.Name = "admin";
  admin.PasswordHashSHA3_512 = kAdminHash;
  admin.Admin = true;
  mStarter.GetSettingsStore().Users.push_back(admin);
  Session session(mStarter);
  ASSERT_TRUE(session.Login("admin", kAdminHash, true));

  // An ID of 0, a null log name and a negative size each leave their element out of the command.
  // That is how the last command below comes to name no source.
  auto command = [](const char* name, int32_t id, const char* logName = nullptr,
                    int32_t truncate = -1) {
    mxml_node_t* element = X::AddElement(nullptr, name);
    if (id != 0) X::AddInt(element, P::sourceID, id);
    if (logName != nullptr) X::AddString(element, P::logName, logName);
    if (truncate >= 0) X::AddInt(element, P::truncateSize, truncate);
    return element;
  };
  // One request carries six commands. The third asks for 6 bytes of the 8-byte "one\ntwo\n": the
  // window "e\ntwo\n" loses its partial first line, leaving "two\n", while the size stays 8.
  XMLTree reply = session.Admin({command(P::getIndexLogs, 7), command(P::getIndexLogList, 7),
                                 command(P::getIndexLog, 7, "KestrunBenchmark.log", 6),
                                 command(P::getIndexLogs, 8), command(P::getIndexLogList, 12345),
                                 command(P::getIndexLog, 0, "KestrunIndexer.log")});
  ASSERT_NE(reply.get(), nullptr);
  std::vector<Pairs> results;
  // A command without output still contributes an empty entry, so results line up with commands by
  // position.
  for (mxml_node_t* result = X::GetFirstChildElement(reply.get()); result != nullptr;
       result = X::GetNextSiblingElement(result)) {
    results.push_back(Children(result));
  }
  const std::vector<Pairs> expected = {
      // No crawler log: only the indexer's three items.
      {{P::indexerLogPath, KsJoinPath(mIndex, "KestrunIndexer.log")},
       {P::indexerLogSize, "8"},
       {P::indexerLogTail, "indexer\n"}},
      {{P::logName, "KestrunBenchmark.log"},
       {P::logName, "KestrunIndexer.log"},
       {P::logName, "auto-compact.log"}},
      {{P::logSize, "8"}, {P::logTail, "two\n"}},
      {},  // an index without a folder has no logs
      {},  // no such source
      {},  // no source named
  };
  EXPECT_EQ(results, expected);
}

}  // namespace
