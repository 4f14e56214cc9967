// The crawler protocol's messages: every kind built, written as text, parsed and read back
// equal; the values absent optional children stand for; malformed messages refused with the
// right "Crwl" number and the name of the faulty child; and each kind's text held against a
// fixture file, so that a change of the wire form shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/CrawlerMessages.h"
#include "foundation/CrawlerProtocol.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

using namespace CrawlerMessages;

// Every field is set, so the tests that delete or spoil one child start from a complete message.
// The values are awkward on purpose: a non-ASCII path, outer and doubled spaces in a folder, and &
// and < > in a pattern, which must be escaped. StartCrawling.xml holds the text of this record, so
// a changed value needs a changed fixture.
StartCrawling FullStart() {
  StartCrawling command;
  command.path = "/srv/Büro Archiv";
  command.pathFlags = CrawlerProtocol::kPathFlagsFullLocation;
  // The top bit makes the mask negative: 0x80000005 becomes -2147483643 as int32_t. A reader that
  // took only non-negative masks would fail on it.
  command.fileTypeMask = int32_t(0x8000'0005);
  command.onlyExtractable = true;
  command.ignoreFolders = {"/srv/Büro Archiv/tmp", " two spaces  "};
  command.onlyIndexInsideFolderPatterns = {"Projects*"};
  command.onlyIndexFilePatterns = {"*.pdf", "*.txt & <notes>"};
  command.indexInvisibleFlags = 31;
  command.pauseAfterNbItems = 48;
  command.resumeAtPath = "/srv/Büro Archiv/m/n.txt";
  return command;
}

// Bits the crawler does not know travel unchanged: they come from stored settings.
StartCrawling UnknownInvisibleBits() {
  StartCrawling command;
  command.path = "/srv/share";
  // Bit 0x40 is joined to the full set of known flags, so a reader that masked or refused the
  // extra bit would break the equality check. PathFlags is treated differently: there 16 is out of
  // range.
  command.indexInvisibleFlags = 0x40 | CrawlerProtocol::kIndexInvisibleFlagsAll;
  command.pauseAfterNbItems = 12;
  return command;
}

// An indexer allowed no extractor processes asks for no pauses at all.
StartCrawling NeverPausing() {
  StartCrawling command;
  command.path = "/srv/share";
  command.pathFlags = CrawlerProtocol::kPathFlagsFullLocation;
  // Zero has to be written out like any other number. PauseAfterNbItems is a required child, so
  // leaving it out for zero would make the command unreadable.
  command.pauseAfterNbItems = 0;
  return command;
}

// Sets no lists, no resume path, no mask and no extractable switch. The test of optional children
// relies on the lists and the resume path staying empty here.
StartCrawling PlainStart() {
  StartCrawling command;
  command.path = "/home/ana/Documents/report.odt";
  command.pathFlags = CrawlerProtocol::kPathFlagsSinglePath;
  command.indexInvisibleFlags = 2;
  command.pauseAfterNbItems = 12;
  return command;
}

// The counterpart of FullStart for results: optional fields differ from their defaults, so their
// children are written and can be checked or spoiled. FileReference.xml holds its text, so the two
// must change together.
FileReference FullFileReference() {
  FileReference result;
  result.path = "/srv/Büro Archiv/Ärger & \"Freude\".pdf";
  // This is 2024-02-29T12:34:56Z, a leap day. The test of optional children reads the same moment
  // from both its date form and its plain number.
  result.modifDate = 1709210096;
  result.creationDate = -86400;        // before 1970
  result.attribDate = 4102444800 + 1;  // after 2038
  // The cast comes before the shift because 5 << 40 would overflow a 32-bit int. The result,
  // 5497558138880, needs more than 32 bits on the wire.
  result.size = int64_t(5) << 40;
  // 65535 is the largest item type the reader takes; the malformed cases show 65536 refused as out
  // of range.
  result.itemType = 0xFFFF;
  result.visible = false;
  result.label = 6;
  result.extractable = false;
  result.keywords = "budget, 2024";
  result.tags = "Red\nWork";
  // The outer spaces are part of the value, so neither the writer nor the parser may trim them.
  result.otherMetadata = "  padded  ";
  result.spotlightAttributes = "kMDItemAuthors=Ana";
  return result;
}

// Leaves label, visibility, extractability and the four texts at their defaults, so equality after
// reading shows that absent children restore those same defaults. The size of 0 checks that an
// empty file still carries its required Size.
FileReference PlainFileReference() {
  FileReference result;
  result.path = "/home/ana/a.txt";
  result.modifDate = 1700000000;
  result.creationDate = 1600000000;
  result.attribDate = 1700000001;
  result.size = 0;
  result.itemType = 3;
  return result;
}

// Written as a person reads it, parsed back as the other end would.
XMLTree ThroughText(const XMLTree& tree) {
  // Passing through text, rather than reading the built tree directly, brings escaping, whitespace
  // and number formatting into the comparison.
  return XMLTree(XMLHelper::LoadString(XMLHelper::SaveAllocString(tree.get())));
}

// A file that cannot be opened yields an empty string and no error, so a caller that needs the
// fixture must check for that itself.
std::string FixtureText(const std::string& name) {
  std::ifstream in(std::string(KS_TEST_SOURCE_DIR) + "/crawler-fixtures/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "Crwl" level a reading throws, or an empty level when it throws nothing.
template <typename Read>
HierarchicalLevel Refusal(Read read) {
  // Only HierarchicalException is caught; anything else escapes and fails the test. A reading that
  // wrongly succeeds returns the empty level, which then differs from the expected one and shows
  // up as an ordinary mismatch.
  try {
    read();
  } catch (const HierarchicalException& failure) {
    return failure.First();
  }
  return {};
}

}  // namespace

TEST(CrawlerMessagesTest, EveryMessageReadsBackEqual) {
  const struct {
    const char* label;
    CrawlerCommand command;
  } commands[] = {
      {"full start", FullStart()},
      {"plain start", PlainStart()},
      {"unknown invisible bits", UnknownInvisibleBits()},
      {"never pausing", NeverPausing()},
      {"abort", AbortCrawling{}},
      {"resume", ResumeCrawling{}},
  };
  for (const auto& c : commands) {
    const XMLTree tree = Build(c.command);
    const XMLTree parsed = ThroughText(tree);
    EXPECT_EQ(ReadCrawlerCommand(parsed.get()), c.command) << c.label;
    // The compact form a message carries reads the same.
    const XMLTree compact(XMLHelper::LoadString(XMLHelper::SaveCompactText(tree.get())));
    EXPECT_EQ(ReadCrawlerCommand(compact.get()), c.command) << c.label;
  }

  const struct {
    const char* label;
    CrawlerResult result;
  } results[] = {
      {"full file", FullFileReference()},
      {"plain file", PlainFileReference()},
      {"privilege error", PrivilegeError{"/srv/private folder"}},
      {"paused", CrawlingPaused{}},
      {"done", CrawlingDone{}},
  };
  for (const auto& c : results) {
    const XMLTree parsed = ThroughText(Build(c.result));
    EXPECT_EQ(ReadCrawlerResult(parsed.get()), c.result) << c.label;
  }
}

TEST(CrawlerMessagesTest, OptionalChildrenAreLeftOutAndReadAsTheirDefaults) {
  // A crawl without lists or resume point carries none of those children.
  const XMLTree start = Build(PlainStart());
  // Looks at the tree itself, since reading back would give the same empty values whether a child
  // was absent or present but empty.
  for (const char* child : {CrawlerProtocol::startCrawlingIgnoreFolder,
                            CrawlerProtocol::startCrawlingOnlyIndexInsideFolderPattern,
                            CrawlerProtocol::startCrawlingOnlyIndexFilePattern,
                            CrawlerProtocol::startCrawlingResumeAt}) {
    EXPECT_EQ(XMLHelper::GetElement(start.get(), child), nullptr) << child;
  }

  // Only the required children: visible, extractable, no label, empty texts.
  const XMLTree bare(XMLHelper::LoadString(
      "<FileReference><Path>/a b</Path><ModifDate>2024-02-29T12:34:56Z</ModifDate>"
      "<CreationDate>0</CreationDate><AttribDate>1709210096</AttribDate><Size>7</Size>"
      "<ItemType>2</ItemType><Unknown>later versions may add children</Unknown>"
      "</FileReference>"));
  // Succeeding at all shows that the unknown child is skipped. The three dates mix the written
  // form and plain seconds, and ModifDate and AttribDate must come out as the same number.
  const FileReference file = ReadFileReference(bare.get());
  EXPECT_EQ(file.path, "/a b");
  EXPECT_EQ(file.modifDate, 1709210096);
  EXPECT_EQ(file.creationDate, 0);
  EXPECT_EQ(file.attribDate, 1709210096);
  EXPECT_EQ(file.size, 7);
  EXPECT_EQ(file.itemType, 2);
  EXPECT_TRUE(file.visible);
  EXPECT_TRUE(file.extractable);
  EXPECT_EQ(file.label, 0);
  EXPECT_EQ(file.keywords, "");
  EXPECT_EQ(file.tags, "");
  EXPECT_EQ(file.otherMetadata, "");
  EXPECT_EQ(file.spotlightAttributes, "");

  const XMLTree noResume(XMLHelper::LoadString(
      "<StartCrawling><Path>/p</Path><PathFlags>15</PathFlags><FileTypeMask>-1</FileTypeMask>"
      "<OnlyExtractable>false</OnlyExtractable><IndexInvisibleFlags>2</IndexInvisibleFlags>"
      "<PauseAfterNbItems>48</PauseAfterNbItems></StartCrawling>"));
  // PathFlags 15 is the highest value accepted, as 16 is refused elsewhere. The mask -1 is the
  // signed decimal form of all 32 bits set.
  const StartCrawling command = ReadStartCrawling(noResume.get());
  EXPECT_EQ(command.resumeAtPath, "");
  EXPECT_TRUE(command.ignoreFolders.empty());
  EXPECT_EQ(command.fileTypeMask, -1);
}

// Removes one required child at a time and expects the error to name it as parent/child, for
// example "FileReference/Size". A new required child should be added to these lists, or its
// absence goes unchecked.
TEST(CrawlerMessagesTest, MissingRequiredChildrenAreRefusedByName) {
  const struct {
    CrawlerResult message;
    std::vector<const char*> required;
  } results[] = {
      {FullFileReference(),
       {"Path", "ModifDate", "CreationDate", "AttribDate", "Size", "ItemType"}},
      {PrivilegeError{"/x"}, {"Path"}},
  };
  for (const auto& c : results) {
    for (const char* child : c.required) {
      // Built anew for each child, because Delete changes the tree; a reused one would lack
      // several children and the error could name an earlier one.
      XMLTree tree = Build(c.message);
      // Stops the test if the child was not there to delete, since a misspelt name would otherwise
      // leave the message intact.
      ASSERT_TRUE(XMLHelper::Delete(tree.get(), child)) << child;
      const std::string expected = std::string(XMLHelper::GetElementName(tree.get())) + "/" + child;
      const HierarchicalLevel level = Refusal([&] { ReadCrawlerResult(tree.get()); });
      EXPECT_EQ(level, (HierarchicalLevel{crawler_error::kClass, crawler_error::kMissingChild,
                                          crawler_error::kReadResult, 0, expected}))
          << expected;
    }
  }
  for (const char* child : {"Path", "PathFlags", "FileTypeMask", "OnlyExtractable",
                            "IndexInvisibleFlags", "PauseAfterNbItems"}) {
    XMLTree tree = Build(FullStart());
    ASSERT_TRUE(XMLHelper::Delete(tree.get(), child)) << child;
    const HierarchicalLevel level = Refusal([&] { ReadCrawlerCommand(tree.get()); });
    EXPECT_EQ(level, (HierarchicalLevel{crawler_error::kClass, crawler_error::kMissingChild,
                                        crawler_error::kReadCommand, 0,
                                        std::string("StartCrawling/") + child}))
        << child;
  }
}

TEST(CrawlerMessagesTest, MalformedValuesAreRefused) {
  const auto setText = [](mxml_node_t* element, const char* child, const char* text) {
    XMLHelper::SetString(element, child, text);
  };
  // kWrongType means the text does not parse as the child's type, kOutOfRange that it parses but
  // is not allowed. So ItemType 2147483648, one past the int32_t maximum, is a wrong type, while
  // 65536 fits and is out of range. 2023-02-29 is refused because 2023 is no leap year. An empty
  // Path counts as missing, but an empty Extractable is a wrong type.
  const struct {
    bool command;  // a StartCrawling to spoil, else a FileReference
    const char* child;
    const char* text;
    int32_t what;
  } cases[] = {
      {false, "Path", "", crawler_error::kMissingChild},
      {false, "ModifDate", "yesterday", crawler_error::kWrongType},
      {false, "CreationDate", "2023-02-29T00:00:00Z", crawler_error::kWrongType},
      {false, "Size", "12x", crawler_error::kWrongType},
      {false, "Size", "-1", crawler_error::kOutOfRange},
      {false, "ItemType", "2147483648", crawler_error::kWrongType},
      {false, "ItemType", "65536", crawler_error::kOutOfRange},
      {false, "ItemType", "-1", crawler_error::kOutOfRange},
      {false, "Visible", "maybe", crawler_error::kWrongType},
      {false, "Extractable", "", crawler_error::kWrongType},
      {false, "Label", "-1", crawler_error::kOutOfRange},
      {false, "Label", "red", crawler_error::kWrongType},
      {true, "Path", "", crawler_error::kMissingChild},
      {true, "PathFlags", "16", crawler_error::kOutOfRange},
      {true, "PathFlags", "-1", crawler_error::kOutOfRange},
      {true, "PathFlags", "fifteen", crawler_error::kWrongType},
      {true, "FileTypeMask", "0xFF", crawler_error::kWrongType},
      {true, "OnlyExtractable", "perhaps", crawler_error::kWrongType},
      {true, "IndexInvisibleFlags", "many", crawler_error::kWrongType},
  };
  for (const auto& c : cases) {
    // Starts from a fresh, complete message, so the spoiled child is the only thing a reader can
    // object to.
    XMLTree tree = c.command ? Build(FullStart()) : Build(FullFileReference());
    setText(tree.get(), c.child, c.text);
    const std::string name = std::string(XMLHelper::GetElementName(tree.get())) + "/" + c.child;
    // The reader has to match the kind of message built, as it also decides whether the level says
    // kReadCommand or kReadResult.
    const HierarchicalLevel level = c.command ? Refusal([&] { ReadCrawlerCommand(tree.get()); })
                                              : Refusal([&] { ReadCrawlerResult(tree.get()); });
    EXPECT_EQ(level,
              (HierarchicalLevel{
                  crawler_error::kClass, c.what,
                  c.command ? crawler_error::kReadCommand : crawler_error::kReadResult, 0, name}))
        << name << " = \"" << c.text << "\"";
  }
}

// The name in the error depends on the reader. One for a single kind reports the element it
// wanted, so a privilege error given to ReadFileReference yields "FileReference", and a null
// element can still be described. The readers that choose among kinds report the element they
// found.
TEST(CrawlerMessagesTest, OtherElementsAreRefused) {
  const XMLTree privilege = Build(PrivilegeError{"/x"});
  const XMLTree content(XMLHelper::AddElement(nullptr, "FileContent"));
  // The readings run while this table is filled, so both trees must already exist. The loop below
  // only compares the stored levels.
  const struct {
    const char* label;
    HierarchicalLevel level;
    int32_t what;
    int32_t when;
    std::string name;
  } cases[] = {
      {"a file reader given a privilege error",
       Refusal([&] { ReadFileReference(privilege.get()); }), crawler_error::kWrongElement,
       crawler_error::kReadResult, "FileReference"},
      {"no element", Refusal([] { ReadCrawlingDone(nullptr); }), crawler_error::kWrongElement,
       crawler_error::kReadResult, "CrawlingDone"},
      {"a result where a command belongs", Refusal([&] { ReadCrawlerCommand(privilege.get()); }),
       crawler_error::kUnknownMessage, crawler_error::kReadCommand, "PrivilegeError"},
      {"an extractor's result", Refusal([&] { ReadCrawlerResult(content.get()); }),
       crawler_error::kUnknownMessage, crawler_error::kReadResult, "FileContent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.level, (HierarchicalLevel{crawler_error::kClass, c.what, c.when, 0, c.name}))
        << c.label;
  }
}

// What ResultDocument writes of results, against the tree of the same results under a
// "CrawlerResult" root, saved as it travels.
std::string ThroughTrees(const std::vector<CrawlerResult>& results) {
  const XMLTree root(XMLHelper::AddElement(nullptr, CrawlerProtocol::crawlerResult));
  for (const CrawlerResult& result : results) {
    // Build hands back an owning tree; release gives up that ownership so that the root alone
    // frees the element.
    XMLHelper::AdoptElement(root.get(), Build(result).release());
  }
  return XMLHelper::SaveCompactText(root.get());
}

// Uses the tree writer as the reference for ResultDocument: for the same results both must give
// identical text, including for bytes XML cannot carry and for numbers at their limits.
TEST(CrawlerMessagesTest, ResultDocumentsAreTheTextOfTheirTrees) {
  FileReference unsafe = PlainFileReference();
  // The length counts bytes after escapes: a hex escape takes every hex digit that follows, so
  // \x01b is the single byte 0x1B. That gives 6 + 1 + 1 + 6 + 3 + 3 = 20. The byte 0xFF never
  // occurs in UTF-8, and the last three bytes encode U+FFFE, which XML does not allow.
  unsafe.path = std::string("/srv/a\x01b\xFF & <c>\"d\"\xEF\xBF\xBE", 20);
  unsafe.keywords = "\t\r\n";
  // The explicit length keeps the zero byte; built from the pointer alone, the string would be
  // empty.
  unsafe.tags = std::string("\0", 1);
  FileReference extremes = PlainFileReference();
  // INT64_MIN has no positive counterpart in int64_t, so code that formats a number by negating it
  // first would go wrong here.
  extremes.modifDate = INT64_MIN;
  extremes.creationDate = INT64_MAX;
  extremes.size = INT64_MAX;
  extremes.label = INT32_MAX;
  const struct {
    const char* label;
    std::vector<CrawlerResult> results;
  } cases[] = {
      {"nothing", {}},
      {"full", {FullFileReference()}},
      {"plain", {PlainFileReference()}},
      {"unsafe text", {unsafe}},
      {"extreme numbers", {extremes}},
      {"privilege error", {PrivilegeError{"/srv/private & <folder>"}}},
      {"paused", {CrawlingPaused{}}},
      {"done", {CrawlingDone{}}},
      {"a batch",
       {FullFileReference(), PrivilegeError{"/srv/x"}, PlainFileReference(), unsafe,
        CrawlingPaused{}, extremes, CrawlingDone{}}},
  };
  ResultDocument document;  // one for all: each Take starts the next document afresh
  for (const auto& c : cases) {
    for (const CrawlerResult& result : c.results) document.Add(result);
    EXPECT_EQ(document.Count(), c.results.size()) << c.label;
    EXPECT_EQ(document.Take(), ThroughTrees(c.results)) << c.label;
    // Take must also reset the count, or the next case would start with the results of this one.
    EXPECT_EQ(document.Count(), 0u) << c.label;
  }
  // The text reads back as the results, and each holds its fixture's element.
  document.Add(FullFileReference());
  document.Add(PrivilegeError{"/srv/private folder"});
  document.Add(CrawlingPaused{});
  document.Add(CrawlingDone{});
  const XMLTree read(XMLHelper::LoadString(document.Take()));
  // Listed in the order the results were added, since the loop walks both side by side.
  const char* const fixtures[] = {"FileReference.xml", "PrivilegeError.xml", "CrawlingPaused.xml",
                                  "CrawlingDone.xml"};
  mxml_node_t* child = XMLHelper::GetFirstChildElement(read.get());
  for (const char* fixture : fixtures) {
    // Ends the test if the document holds too few elements, before a null child is saved or
    // stepped from.
    ASSERT_NE(child, nullptr) << fixture;
    // An element saved out of the batch must match a fixture made from a message standing alone,
    // so neither its place in the document nor the compact form may leave a trace.
    EXPECT_EQ(XMLHelper::SaveAllocString(child), FixtureText(fixture)) << fixture;
    child = XMLHelper::GetNextSiblingElement(child);
  }
  // Nothing may follow the four results.
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(ReadFileReference(XMLHelper::GetFirstChildElement(read.get())), FullFileReference());
}

TEST(CrawlerMessagesTest, WireFormMatchesTheFixtures) {
  const struct {
    const char* file;
    XMLTree tree;
  } cases[] = {
      {"StartCrawling.xml", Build(FullStart())},
      {"AbortCrawling.xml", Build(AbortCrawling{})},
      {"ResumeCrawling.xml", Build(ResumeCrawling{})},
      {"FileReference.xml", Build(FullFileReference())},
      {"PrivilegeError.xml", Build(PrivilegeError{"/srv/private folder"})},
      {"CrawlingPaused.xml", Build(CrawlingPaused{})},
      {"CrawlingDone.xml", Build(CrawlingDone{})},
  };
  for (const auto& c : cases) {
    const std::string expected = FixtureText(c.file);
    // Reports a missing or unreadable fixture by its file name instead of as a long text
    // difference.
    ASSERT_FALSE(expected.empty()) << c.file;
    EXPECT_EQ(XMLHelper::SaveAllocString(c.tree.get()), expected) << c.file;
  }
  // And the fixtures read as the records they were made from.
  const XMLTree start(XMLHelper::LoadString(FixtureText("StartCrawling.xml")));
  // Reading the stored text checks the reader against a fixed form, which a round trip cannot do:
  // there, writer and reader could change together and still agree.
  EXPECT_EQ(ReadStartCrawling(start.get()), FullStart());
  const XMLTree file(XMLHelper::LoadString(FixtureText("FileReference.xml")));
  EXPECT_EQ(ReadFileReference(file.get()), FullFileReference());
}
