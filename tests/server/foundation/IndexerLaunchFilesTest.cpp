// The launch files between the daemon and an indexer: the parameters file's ten lines both
// ways (line breaks refused, the local source's name, encrypted secrets, short files, the
// rebuild hook) and the results file's binary layout both ways (exact bytes, long names,
// damaged files refused); the running indexer's record in Config, with times past 2038.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "foundation/IndexerLaunchFiles.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"
#include "server/starter/FakeIndexerSupport.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

// Fills the ten fields that have a line in the file. secretUnreadable is left alone because the
// reader sets it and no line carries it. The non-ASCII name, the blanks in the paths and the
// negative sourceID make the round trip harder than plain values would.
IndexerLaunchParameters FullParameters() {
  IndexerLaunchParameters params;
  params.crawlerPath = "/opt/Kestrun Server/KSFileCrawler.app";
  params.extractorPath = "/opt/Kestrun Server/KSFileExtractor.app";
  params.extractorCount = 4;
  params.indexPath = "/srv/indexes/Büro Archiv.ksindex";
  params.rebuild = true;
  params.update = true;
  params.sourceID = -17;
  params.name = "Büro Archiv";
  params.localLoginKey = "local key 0123456789";
  params.encryptionPassword = "pa\nss\r";  // secrets may hold anything: they are encrypted
  return params;
}

// Compares field by field so that a failure names the field as well as the case. secretUnreadable
// is included, so a secret that silently failed to decrypt also shows up here.
void ExpectSame(const IndexerLaunchParameters& actual, const IndexerLaunchParameters& expected,
                const std::string& label) {
  EXPECT_EQ(actual.crawlerPath, expected.crawlerPath) << label;
  EXPECT_EQ(actual.extractorPath, expected.extractorPath) << label;
  EXPECT_EQ(actual.extractorCount, expected.extractorCount) << label;
  EXPECT_EQ(actual.indexPath, expected.indexPath) << label;
  EXPECT_EQ(actual.rebuild, expected.rebuild) << label;
  EXPECT_EQ(actual.update, expected.update) << label;
  EXPECT_EQ(actual.sourceID, expected.sourceID) << label;
  EXPECT_EQ(actual.name, expected.name) << label;
  EXPECT_EQ(actual.localLoginKey, expected.localLoginKey) << label;
  EXPECT_EQ(actual.encryptionPassword, expected.encryptionPassword) << label;
  EXPECT_EQ(actual.secretUnreadable, expected.secretUnreadable) << label;
}

// The file's text cut at its line feeds; the text after the last one is the last entry.
std::vector<std::string> Lines(const std::string& text) {
  // "a\nb\n" gives "a", "b" and "", and an empty text gives one empty entry. The count is
  // therefore the number of line feeds plus one, which lets a test see whether the last line was
  // ended.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// The same crypto call serves both directions: false as its first argument decrypts, true
// encrypts, and the result arrives in the last argument. Using it directly checks the file's
// secrets independently of the reader under test.
std::string Decrypt(const std::string& line) {
  std::string plain;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey, line,
                                                        plain);
  return plain;
}

std::string Encrypt(const std::string& plain) {
  std::string sealed;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, KsSharedSecrets().symmetricKey, plain,
                                                        sealed);
  return sealed;
}

// Gives the outermost facts of a failure to compare. If f throws nothing the result is a default
// level, so callers notice a missing exception by checking classCode; exceptions of another type
// pass through.
template <class F>
HierarchicalLevel FirstLevelThrown(F&& f) {
  try {
    f();
  } catch (const HierarchicalException& e) {
    return e.First();
  }
  return {};
}

// ---- Parameters file ---------------------------------------------------------------------

TEST(IndexerParametersFile, WritesTenLinesThatReadBackAsTheSameValues) {
  ScopedTempDir temp;
  const std::string path = temp / "KestrunIndexerParams-abc";
  const IndexerLaunchParameters params = FullParameters();
  WriteIndexerParametersFile(path, params);

  // Owner read and write only, since the file carries the login key and the password, even if
  // encrypted.
  EXPECT_EQ(PermissionsOf(path), 0600u);
  const std::vector<std::string> lines = Lines(KsReadFile(path));
  ASSERT_EQ(lines.size(), 11u) << "ten lines, each ended by a line feed";
  EXPECT_EQ(lines[10], "");
  const std::vector<std::string> plain = {
      params.crawlerPath, params.extractorPath, "4", params.indexPath, "1", "1", "-17",
      params.name};
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(lines[i], plain[i]) << "line " << i + 1;
  // The secrets travel encrypted with the shared key, as the indexer decrypts them.
  EXPECT_NE(lines[8], params.localLoginKey);
  EXPECT_EQ(Decrypt(lines[8]), params.localLoginKey);
  EXPECT_EQ(lines[9].find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Decrypt(lines[9]), params.encryptionPassword);

  IndexerLaunchParameters read;
  ASSERT_TRUE(ReadIndexerParametersFile(path, read));
  ExpectSame(read, params, "round trip");

  // Written over the same path, so the second write has to replace the first file's text
  // completely.
  IndexerLaunchParameters cleared = params;
  cleared.rebuild = cleared.update = false;
  cleared.localLoginKey.clear();
  cleared.encryptionPassword.clear();
  WriteIndexerParametersFile(path, cleared);
  const std::vector<std::string> clearedLines = Lines(KsReadFile(path));
  EXPECT_EQ(clearedLines[4], "0");
  EXPECT_EQ(clearedLines[5], "0");
  EXPECT_EQ(clearedLines[8], "");  // an empty secret stays empty
  // read still holds the values of the first round. The flags must be set back to false and the
  // secrets emptied, not just left alone because their lines say 0 or nothing.
  ASSERT_TRUE(ReadIndexerParametersFile(path, read));
  ExpectSame(read, cleared, "flags off, no secrets");
}

TEST(IndexerParametersFile, OnlyTheLocalSourceNameGivesAnEmptyLine) {
  ScopedTempDir temp;
  const std::string local = "!KSCategorySearchSource!IndexedFiles!";
  // The length matters to the cases below: with 37 characters, substr(0, 36) is the name less
  // exactly its last character.
  ASSERT_EQ(local.size(), 37u);
  struct Case {
    std::string name;
    std::string line;
  };
  // The match is exact and case-sensitive: one character more, one less or lower case keeps the
  // name as it is. An empty name gives the same empty line as the local source, so the file alone
  // cannot tell the two apart.
  const Case cases[] = {
      {local, ""},
      {local + "x", local + "x"},
      {local.substr(0, 36), local.substr(0, 36)},
      {"!kscategorysearchsource!indexedfiles!", "!kscategorysearchsource!indexedfiles!"},
      {"", ""},
  };
  for (const Case& c : cases) {
    IndexerLaunchParameters params = FullParameters();
    params.name = c.name;
    WriteIndexerParametersFile(temp / "params", params);
    EXPECT_EQ(Lines(KsReadFile(temp / "params"))[7], c.line) << c.name;
  }
}

TEST(IndexerParametersFile, ALineBreakInAPathOrTheNameIsRefusedBeforeAnythingIsWritten) {
  ScopedTempDir temp;
  struct Case {
    const char* label;
    // A pointer to member lets one loop put the bad value into whichever text field the case
    // names.
    std::string IndexerLaunchParameters::*field;
    std::string value;
    // Counted from 1 and reported in the level's error field. The index path is 4, not 3, because
    // the extractor count takes the line before it.
    int32_t line;
  };
  const Case cases[] = {
      {"crawler path with a line feed", &IndexerLaunchParameters::crawlerPath, "/opt/a\n/b.app", 1},
      {"extractor path ending in a carriage return", &IndexerLaunchParameters::extractorPath,
       "/opt/e.app\r", 2},
      {"index path with a line feed", &IndexerLaunchParameters::indexPath, "/srv/a.ksindex\n1", 4},
      {"index path with a carriage return inside", &IndexerLaunchParameters::indexPath,
       "/srv/a\rb.ksindex", 4},
      {"name with CR LF", &IndexerLaunchParameters::name, "Team\r\nFiles", 8},
      {"name that is only a line feed", &IndexerLaunchParameters::name, "\n", 8},
  };
  for (const Case& c : cases) {
    IndexerLaunchParameters params = FullParameters();
    params.*c.field = c.value;
    // Two starting points: a file that already exists empty and one that does not exist. The
    // refusal has to leave the first empty and must not create the second.
    const std::string created = temp / "created-empty";
    KsWriteFileAtomic(created, "");
    const std::string absent = temp / "absent";

    for (const std::string& path : {created, absent}) {
      const HierarchicalLevel level =
          FirstLevelThrown([&] { WriteIndexerParametersFile(path, params); });
      EXPECT_EQ(level.classCode, KsClassCode("Laun")) << c.label;
      EXPECT_EQ(level.what, kIndexerLaunchLineBreak) << c.label;
      EXPECT_EQ(level.error, c.line) << c.label;
    }
    EXPECT_EQ(KsReadFile(created), "") << c.label;
    EXPECT_FALSE(KsFileExists(absent)) << c.label;
    // Listing the folder also catches a temporary file left behind under another name, which the
    // two checks above would miss.
    EXPECT_EQ(FolderEntries(temp.Path()), std::vector<std::string>{"created-empty"}) << c.label;
  }
}

TEST(IndexerParametersFile, ShortOrOddFilesReadAsTheirLinesAllow) {
  ScopedTempDir temp;
  const std::string sealedKey = Encrypt("the key");
  struct Case {
    const char* label;
    std::string text;
    IndexerLaunchParameters expected;
  };
  // Fields whose lines are absent keep the defaults of a new IndexerLaunchParameters, so only the
  // first four are set here.
  IndexerLaunchParameters fourLines;
  fourLines.crawlerPath = "/c";
  fourLines.extractorPath = "/e";
  fourLines.extractorCount = 3;
  fourLines.indexPath = "/i.ksindex";
  IndexerLaunchParameters noFinalLineFeed = fourLines;
  noFinalLineFeed.rebuild = true;
  noFinalLineFeed.update = true;
  noFinalLineFeed.sourceID = 9;
  noFinalLineFeed.name = "N";
  noFinalLineFeed.localLoginKey = "the key";
  noFinalLineFeed.encryptionPassword = "pw";
  IndexerLaunchParameters numbers;
  numbers.extractorCount = 12;
  numbers.rebuild = true;
  numbers.update = true;
  numbers.sourceID = -5;
  // All defaults: a flag is set by the number 1 alone, so 2 and -1 both read as false, and "+0"
  // gives sourceID 0.
  IndexerLaunchParameters notTwo;
  IndexerLaunchParameters undecryptable = fourLines;
  undecryptable.encryptionPassword = "the key";
  undecryptable.secretUnreadable = true;
  const Case cases[] = {
      {"empty file", "", {}},
      {"four lines", "/c\n/e\n3\n/i.ksindex\n", fourLines},
      {"four lines without the last line feed", "/c\n/e\n3\n/i.ksindex", fourLines},
      {"ten lines, the last without its line feed",
       "/c\n/e\n3\n/i.ksindex\n1\n1\n9\nN\n" + sealedKey + "\n" + Encrypt("pw"), noFinalLineFeed},
      {"numbers with blanks, signs and trailing text", "\n\n 12 extractors\n\n 1\n01x\n-5\n",
       numbers},
      {"flags other than 1", "\n\n\n\n2\n-1\n+0\n", notTwo},
      {"a secret that does not decrypt reads empty",
       "/c\n/e\n3\n/i.ksindex\n\n\n\n\nnot base64 !\n" + sealedKey + "\n", undecryptable},
      {"lines after the tenth are ignored", "\n\n\n\n\n\n\n\n\n\nextra\nmore\n", {}},
  };
  for (const Case& c : cases) {
    KsWriteFileAtomic(temp / "params", c.text);
    // Starting from filled fields shows that the reader resets what the file does not provide;
    // with a fresh object, stale values could not be noticed.
    IndexerLaunchParameters read = FullParameters();  // whatever was there before
    // Even an empty file counts as read. False is kept for a file that cannot be opened.
    ASSERT_TRUE(ReadIndexerParametersFile(temp / "params", read)) << c.label;
    ExpectSame(read, c.expected, c.label);
  }
}

TEST(IndexerParametersFile, TheRebuildHookRunsRightAfterLineFive) {
  ScopedTempDir temp;
  WriteIndexerParametersFile(temp / "params", FullParameters());

  int calls = 0;
  IndexerLaunchParameters seen;
  IndexerLaunchParameters read;
  ASSERT_TRUE(
      ReadIndexerParametersFile(temp / "params", read, [&](const IndexerLaunchParameters& soFar) {
        ++calls;
        seen = soFar;
      }));
  EXPECT_EQ(calls, 1);
  IndexerLaunchParameters firstFive;
  const IndexerLaunchParameters full = FullParameters();
  firstFive.crawlerPath = full.crawlerPath;
  firstFive.extractorPath = full.extractorPath;
  firstFive.extractorCount = full.extractorCount;
  firstFive.indexPath = full.indexPath;
  firstFive.rebuild = true;
  ExpectSame(seen, firstFive, "lines 1 to 5 only");
  ExpectSame(read, full, "the reading went on after the hook");

  // No rebuild asked: no call.
  IndexerLaunchParameters noRebuild = full;
  // update stays true, which shows that it does not trigger the hook by itself.
  noRebuild.rebuild = false;
  WriteIndexerParametersFile(temp / "params", noRebuild);
  calls = 0;
  ASSERT_TRUE(ReadIndexerParametersFile(temp / "params", read,
                                        [&](const IndexerLaunchParameters&) { ++calls; }));
  EXPECT_EQ(calls, 0);

  // What the hook throws reaches the caller (here the engine's "locked" from deleting the
  // index for the rebuild).
  WriteIndexerParametersFile(temp / "params", full);
  EXPECT_THROW(ReadIndexerParametersFile(temp / "params", read,
                                         [](const IndexerLaunchParameters&) {
                                           throw HierarchicalException(KsClassCode("Kest"), 17, 13,
                                                                       0);
                                         }),
               HierarchicalException);
}

TEST(IndexerParametersFile, AFileThatCannotBeOpenedReadsNothing) {
  ScopedTempDir temp;
  IndexerLaunchParameters read = FullParameters();
  EXPECT_FALSE(ReadIndexerParametersFile(temp / "missing", read));
  // An unopened file leaves the caller's values as they were, whereas an empty file that opens
  // resets them to defaults.
  ExpectSame(read, FullParameters(), "untouched");
}

TEST(IndexerParametersFile, NumbersAreTheLeadingDecimalDigits) {
  struct Case {
    std::string line;
    int32_t value;
  };
  // Leading blanks and tabs are skipped, one sign is accepted, and digits count up to the first
  // other character. "- 5" is 0 because a blank follows the sign. Values beyond 32 bits stop at
  // the nearest limit instead of wrapping. The lowest value is written as -2147483647 - 1 because
  // 2147483648 does not fit an int literal.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"  7", 7},
      {"\t8", 8},
      {"-3", -3},
      {"+3", 3},
      {"12abc", 12},
      {"1 2", 1},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"- 5", 0},
      {"--5", 0},
      {"x5", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"99999999999999999999", 2147483647},
      {"-99999999999999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(IndexerParameterNumber(c.line), c.value) << c.line;
}

// ---- Results file ------------------------------------------------------------------------

HierarchicalException Chain(const std::vector<HierarchicalLevel>& levels) {
  HierarchicalException chain;
  // Levels keep the order in which they are added; the file stores them in that order and First()
  // returns the first one.
  for (const HierarchicalLevel& level : levels) chain.AddLevel(level);
  return chain;
}

TEST(IndexerResultFile, LayoutIsBigEndianWithoutPaddingOrTerminator) {
  ScopedTempDir temp;
  const std::string path = temp / "result";
  struct Case {
    const char* label;
    bool withError;
    std::vector<HierarchicalLevel> levels;
    std::string bytes;
  };
  using namespace std::string_literals;
  // The header takes 8 bytes: two 16-bit numbers and a 32-bit level count. Each level adds 4 bytes
  // of class code, three 32-bit numbers, a 16-bit name length and the name. So -1 is ff ff ff ff
  // and 256 is 00 00 01 00. The s suffix keeps the zero bytes, and "abcde" is a separate literal
  // because its letters would otherwise be taken into the hex escape before it.
  const Case cases[] = {
      {"no error", false, {}, "\x12\x34\xab\xcd\0\0\0\0"s},
      {"an error without levels", true, {}, "\x12\x34\xab\xcd\0\0\0\0"s},
      {"one level Indx 5/3/0, empty name",
       true,
       {{KsClassCode("Indx"), 5, 3, 0, ""}},
       "\x12\x34\xab\xcd\0\0\0\x01"
       "Indx\0\0\0\x05\0\0\0\x03\0\0\0\0\0\0"s},
      {"a name of 5 bytes, then a second level",
       true,
       {{KsClassCode("Kest"), -1, 256, 0x01020304, "abcde"}, {KsClassCode("std "), 7, 100, 0, ""}},
       "\x12\x34\xab\xcd\0\0\0\x02"
       "Kest\xff\xff\xff\xff\0\0\x01\0\x01\x02\x03\x04\0\x05"
       "abcde"
       "std \0\0\0\x07\0\0\0\x64\0\0\0\0\0\0"s},
  };
  for (const Case& c : cases) {
    const HierarchicalException error = Chain(c.levels);
    // A null error and an error without levels give the same bytes, so the reader returns an empty
    // chain for both.
    WriteIndexerResultFile(path, 0x1234, 0xabcd, c.withError ? &error : nullptr);
    EXPECT_EQ(KsReadFile(path), c.bytes) << c.label;

    uint16_t crawler = 0, query = 0;
    // The chain starts with a level of its own, so the comparison below fails if reading appends
    // instead of replacing.
    HierarchicalException chain(KsClassCode("old "), 1, 1, 1, "replaced");
    ReadIndexerResultFile(path, crawler, query, chain);
    EXPECT_EQ(crawler, 0x1234) << c.label;
    EXPECT_EQ(query, 0xabcd) << c.label;
    EXPECT_EQ(chain.Levels(), c.levels) << c.label;
  }
}

TEST(IndexerResultFile, ALevelNameIsCutTo65535Bytes) {
  ScopedTempDir temp;
  const std::string path = temp / "result";
  struct Case {
    size_t length;
    size_t written;
  };
  // The name length is a 16-bit field, so 65535 is the largest it can state. The lengths tested
  // are at that limit, one above it and well above it.
  for (const Case c : {Case{65535, 65535}, Case{65536, 65535}, Case{70000, 65535}}) {
    std::string name;
    // The running alphabet makes the position visible: a name cut at its front instead of its end
    // would have the right length but the wrong letters.
    for (size_t i = 0; i < c.length; ++i) name.push_back(char('a' + i % 26));
    const HierarchicalException error(KsClassCode("Indx"), 1, 2, 3, name);
    WriteIndexerResultFile(path, 0, 0, &error);
    const std::string bytes = KsReadFile(path);
    // 8 bytes of header, then 18 for the level's fixed part: the class code, three numbers and the
    // name length.
    ASSERT_EQ(bytes.size(), 8 + 18 + c.written) << c.length;
    // The length field starts at 24: 8 for the header, 4 for the class code and 12 for the three
    // numbers. Both bytes being ff means 65535.
    EXPECT_EQ(uint8_t(bytes[24]), 0xff) << c.length;
    EXPECT_EQ(uint8_t(bytes[25]), 0xff) << c.length;

    uint16_t crawler = 1, query = 1;
    HierarchicalException chain;
    ReadIndexerResultFile(path, crawler, query, chain);
    ASSERT_EQ(chain.GetLevelCount(), 1u);
    EXPECT_EQ(chain.First().name, name.substr(0, c.written)) << c.length;
  }
}

TEST(IndexerResultFile, DamagedFilesAreRefusedAndChangeNothing) {
  ScopedTempDir temp;
  const std::string path = temp / "result";
  const HierarchicalException error =
      Chain({{KsClassCode("Kest"), 6, 1, 0, "no index"}, {KsClassCode("Indx"), 3, 1, 0, "open"}});
  WriteIndexerResultFile(path, 7, 8, &error);
  const std::string whole = KsReadFile(path);

  struct Case {
    std::string label;
    std::string bytes;
    int32_t what;
  };
  using namespace std::string_literals;
  // A count is checked against the bytes that are there before levels are read. Two levels need at
  // least 2 * 18 = 36 bytes, so 35 are refused, and 0x7fffffff levels cannot fit in 100 bytes.
  std::vector<Case> cases = {
      {"negative level count", "\0\x07\0\x08\xff\xff\xff\xff"s, kIndexerLaunchResultLevelCount},
      {"huge level count", "\0\x07\0\x08\x7f\xff\xff\xff"s + std::string(100, '\0'),
       kIndexerLaunchResultLevelCount},
      {"more levels than the bytes can hold", "\0\x07\0\x08\0\0\0\x02"s + std::string(35, '\0'),
       kIndexerLaunchResultLevelCount},
  };
  // Every cut of a good file: inside the header, a level's fields or a name.
  for (size_t size = 0; size < whole.size(); ++size) {
    // Below 8 bytes the header itself is incomplete. From 8 on the count of 2 is readable, and the
    // cut may show up either as too few bytes for that count or later inside a level, so -1 marks
    // that both codes are accepted.
    const int32_t what = size < 8 ? kIndexerLaunchResultTruncated : -1;  // either refusal
    cases.push_back({"cut at " + std::to_string(size), whole.substr(0, size), what});
  }
  for (const Case& c : cases) {
    KsWriteFileAtomic(path, c.bytes);
    // Values that differ from the file's 7 and 8, so an output written before the refusal would
    // show.
    uint16_t crawler = 1, query = 2;
    HierarchicalException chain(KsClassCode("old "), 1, 1, 1, "kept");
    const HierarchicalLevel level =
        FirstLevelThrown([&] { ReadIndexerResultFile(path, crawler, query, chain); });
    EXPECT_EQ(level.classCode, KsClassCode("Laun")) << c.label;
    if (c.what >= 0) {
      EXPECT_EQ(level.what, c.what) << c.label;
    } else {
      EXPECT_TRUE(level.what == kIndexerLaunchResultTruncated ||
                  level.what == kIndexerLaunchResultLevelCount)
          << c.label;
    }
    // Many of the cuts contain a complete header, yet its two numbers must not reach the caller.
    // The outputs change together after the whole file has been read, or not at all.
    EXPECT_EQ(crawler, 1) << c.label;
    EXPECT_EQ(query, 2) << c.label;
    ASSERT_EQ(chain.GetLevelCount(), 1u) << c.label;
    EXPECT_EQ(chain.First().name, "kept") << c.label;
  }

  // Bytes after the last level do not matter; a missing file is the file services' error.
  KsWriteFileAtomic(path, whole + "trailing");
  uint16_t crawler = 0, query = 0;
  HierarchicalException chain;
  ReadIndexerResultFile(path, crawler, query, chain);
  EXPECT_EQ(chain.Levels(), error.Levels());
  // The class code tells the two kinds of failure apart: "file" when the file cannot be read,
  // "Laun" when its content is refused.
  EXPECT_EQ(FirstLevelThrown([&] {
              ReadIndexerResultFile(temp / "missing", crawler, query, chain);
            }).classCode,
            KsClassCode("file"));
}

// ---- The running indexer's record ------------------------------------------------------

constexpr int64_t k2038 = int64_t(1) << 31;  // 2038-01-19T03:14:08Z
// Too large for a signed 32-bit number but still below 2^32 = 4294967296, so its low 32 bits hold
// the whole value. The test of wrapped times depends on that.
constexpr int64_t k2100 = 4102444800;        // 2100-01-01T00:00:00Z

// A Config holding the record and nothing else, as the indexer writes it.
void WriteRecordConfig(const std::string& indexPath, const IndexerRunRecord& record) {
  // The tests call this once per row with the same path, so the folder usually exists already and
  // Config is replaced each time.
  KsCreateFolder(indexPath);
  XMLTree config(XMLHelper::AddElement(nullptr, "Config"));
  AddIndexerRunRecord(config.get(), record);
  XMLHelper::SaveFile(KsJoinPath(indexPath, "Config"), config.get(), 0600);
}

TEST(IndexerRunRecordFile, TimesPast2038ReadBackWhole) {
  ScopedTempDir temp;
  struct Row {
    const char* what;
    int64_t bootTime, lastTime;
  };
  // The middle row has its boot time within signed 32 bits and its last time outside, so the two
  // fields must be handled independently of each other.
  const Row rows[] = {
      {"today", 1700000000, 1700000600},
      {"across 2038", k2038 - 60, k2038 + 60},
      {"2100", k2100, k2100 + 86400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string index = temp / "Index.ksindex";
    WriteRecordConfig(index, {4242, row.bootTime, row.lastTime});
    IndexerRunRecord record;
    ASSERT_TRUE(ReadIndexerRunRecord(index, record));
    EXPECT_EQ(record.pid, 4242);
    EXPECT_EQ(record.bootTime, row.bootTime);
    EXPECT_EQ(record.lastTime, row.lastTime);
  }
}

TEST(IndexerRunRecordFile, OlderIndexersWrappedTimesReadAsTheTimesTheyWere) {
  ScopedTempDir temp;
  const std::string index = temp / "Index.ksindex";
  KsCreateFolder(index);
  // Earlier indexers wrote the low 32 bits as a signed number.
  const int32_t boot = int32_t(uint32_t(k2100));
  // k2038 + 5 is 2147483653, which becomes -2147483643 as a signed 32-bit number; k2100 becomes
  // -192522496.
  const int32_t last = int32_t(uint32_t(k2038 + 5));
  // Makes sure the sample really wrapped; with a positive number the test would prove nothing.
  ASSERT_LT(boot, 0);
  // Written by hand because AddIndexerRunRecord stores times whole and could not produce the
  // negative numbers.
  KsWriteFileAtomic(KsJoinPath(index, "Config"),
                    "<Config><IndexerPID>77</IndexerPID><IndexerPIDBootTime>" +
                        std::to_string(boot) + "</IndexerPIDBootTime><IndexerPIDLastTime>" +
                        std::to_string(last) + "</IndexerPIDLastTime></Config>");
  IndexerRunRecord record;
  ASSERT_TRUE(ReadIndexerRunRecord(index, record));
  EXPECT_EQ(record.pid, 77);
  // Adding 2^32 to the negative number restores the time: -192522496 + 4294967296 = 4102444800.
  EXPECT_EQ(record.bootTime, k2100);
  EXPECT_EQ(record.lastTime, k2038 + 5);
}

TEST(IndexerRunRecordFile, AnIndexerRecordedAfter2038StillCountsAsRunning) {
  ScopedTempDir temp;
  // Provides a running process whose pid goes into each record, so the outcome depends on the
  // times alone. Being declared after temp, it is destroyed before the folder that holds its
  // program.
  fake_indexer::LiveFakeIndexer indexer(temp / "programs");
  struct Row {
    const char* what;
    int64_t recordedBoot, lastTime, currentBoot;
    bool live;
  };
  // A boot time 2 seconds off is tolerated when the record was written after the current boot,
  // here 50 seconds later. In the last row both times lie before the current boot, so the record
  // is dead although a process with that pid exists: pids are reused after a restart.
  const Row rows[] = {
      {"same boot, after 2038", k2038 + 100, k2038 + 200, k2038 + 100, true},
      {"boot read differently, written since", k2100 - 2, k2100 + 50, k2100, true},
      {"an earlier boot", k2100 - 86400, k2100 - 3600, k2100, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string index = temp / "Index.ksindex";
    WriteRecordConfig(index, {indexer.Pid(), row.recordedBoot, row.lastTime});
    IndexerRunRecord record;
    ASSERT_TRUE(ReadIndexerRunRecord(index, record));
    EXPECT_EQ(IndexerRunRecordIsLive(record, row.currentBoot), row.live);
  }
}

}  // namespace
