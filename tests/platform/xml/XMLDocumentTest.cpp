// Document texts and files: layout, loading, refusal of malformed text, unsafe values,
// root extraction and line reading.
#include <gtest/gtest.h>
#include <mxml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "XMLTestSupport.h"
#include "xml/XMLHelper.h"

namespace {

using namespace XMLHelper;
using xmltest::ExpectXMLh;
using xmltest::Thrown;

// The starting text makes an element that was not read stand out from an empty one in a failure
// message. A null name reads the text of the given element itself.
std::string ValueOf(mxml_node_t* parent, const char* name) {
  std::string text = "<absent>";
  GetString(parent, name, text);
  return text;
}

// Gathers the cases that layout and escaping must handle: outer and repeated inner spaces, two
// siblings of one name, markup characters in values and an element without content. The caller
// owns the tree.
mxml_node_t* SampleSettings() {
  mxml_node_t* root = AddElement(nullptr, "Settings");
  AddString(root, "Name", "  two  inner  spaces ");
  AddInt(root, "Port", 8080);
  mxml_node_t* folders = AddElement(root, "Folders");
  AddString(folders, "Folder", "/srv/a & b");
  AddString(folders, "Folder", "/srv/<c>");
  AddElement(root, "Empty");
  return root;
}

// Elements that hold just elements are spread over lines, two spaces deeper per level. An element
// with text stays on one line, since added white space would become part of its value.
TEST(XMLDocumentText, SavedLayoutIsOneElementPerLineWithIndentedChildren) {
  mxml_node_t* document = NewXML(SampleSettings());
  EXPECT_EQ(SaveAllocString(document),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Settings>\n"
            "  <Name>  two  inner  spaces </Name>\n"
            "  <Port>8080</Port>\n"
            "  <Folders>\n"
            "    <Folder>/srv/a &amp; b</Folder>\n"
            "    <Folder>/srv/&lt;c&gt;</Folder>\n"
            "  </Folders>\n"
            "  <Empty />\n"
            "</Settings>\n");
  // The settings tree was handed to NewXML and hangs under the document, so this one call frees
  // both.
  FreeTree(document);
}

TEST(XMLDocumentText, LoadSaveRoundTripKeepsValuesAndText) {
  mxml_node_t* document = NewXML(SampleSettings());
  const std::string saved = SaveAllocString(document);
  mxml_node_t* loaded = LoadString(saved);
  // LoadString returns the root element without the declaration above it, which is why NewXML can
  // wrap it again further down.
  EXPECT_EQ(mxmlGetParent(loaded), nullptr);
  EXPECT_EQ(GetElementName(loaded), "Settings");
  EXPECT_EQ(ValueOf(loaded, "Name"), "  two  inner  spaces ");
  // The two folders come back in document order with their entities decoded, the second one
  // reached as the next element of the same name.
  mxml_node_t* folder = GetElement(GetElement(loaded, "Folders"), "Folder");
  EXPECT_EQ(ValueOf(folder, nullptr), "/srv/a & b");
  EXPECT_EQ(ValueOf(GetNextTwinElement(folder), nullptr), "/srv/<c>");
  // The layout's white space is not content: saving again gives the same text.
  mxml_node_t* again = NewXML(loaded);
  EXPECT_EQ(SaveAllocString(again), saved);
  // The loaded tree now belongs to this document and goes with it, so it must not be freed
  // separately.
  FreeTree(again);
  FreeTree(document);
}

// Line breaks inside P would alter its text. The rule reaches down to C as well: it holds just an
// element, but because it sits among text it is not spread over lines either.
TEST(XMLDocumentText, TextNextToElementsIsSavedUnchanged) {
  const std::string mixed = "<P>lead <B>bold</B> tail<C><D>d</D></C></P>\n";
  mxml_node_t* root = LoadString(mixed);
  EXPECT_EQ(SaveAllocString(root), mixed);
  FreeTree(root);
}

// Every form yields the root R with the value x, whatever surrounds it: a byte order mark, a
// declaration, comments or a DOCTYPE. In the last form &#x78; is the letter x, and W holds a
// character beyond 16 bits.
TEST(XMLDocumentText, AcceptedDocumentForms) {
  const std::string forms[] = {
      "<R><V>x</V></R>",
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R><V>x</V></R>\n",
      "<!-- before --><R>\n  <V>x</V>\n</R>\n<!-- after -->\n",
      "<!DOCTYPE R>\n<R><V>x</V></R>",
      "<R><V>x</V><Other a=\"1\"/></R>",
      "<R><V>&#x78;</V><W>&#x1F600;</W></R>",
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    mxml_node_t* root = LoadString(text);
    EXPECT_EQ(GetElementName(root), "R");
    EXPECT_EQ(ValueOf(root, "V"), "x");
    FreeTree(root);
  }
}

// Covers missing or crossed end tags, text or a second root outside the root, characters and
// references that XML forbids, unknown entities, broken UTF-8 and documents with no element. The
// text with a zero byte needs its length of 10 given, as a plain literal would end at the zero.
TEST(XMLDocumentText, MalformedTextIsRefused) {
  const std::string cases[] = {
      "",
      "  \n",
      "plain text",
      "<R>",
      "<R><V>x</V>",
      "<R></V>",
      "<R>x</R",
      "<R/><S/>",
      "lead<R/>",
      "<R/>trail",
      "<R>\x01</R>",
      "<R>&#1;</R>",
      "<R>&unknown;</R>",
      "<R>\xFF</R>",
      "<R>&#xD800;</R>",
      "<R>&#x110000;</R>",
      "<R a=\"&#xDFFF;\"/>",
      std::string("<R>a\0b</R>", 10),
      "<!-- only a comment -->",
      "<?xml version=\"1.0\"?>",
      // Declarations belong before the root only; inside it they would not save as read.
      "<R><!X &amp;></R>",
      "<R><V><!DOCTYPE R></V></R>",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // FreeTree runs just when a text is wrongly accepted, so that such a failure does not leak the
    // tree as well.
    ExpectXMLh(kMalformedDocument, [&] { FreeTree(LoadString(text)); });
  }
}

// The other markup that may sit inside the root is written back as it was read, so that a
// document read from outside (a message, a definition file) and saved reads again the same.
TEST(XMLDocumentText, MarkupInsideTheRootReadsBackTheSame) {
  const std::string cases[] = {
      "<R><!-- a &amp; b --><V>x</V></R>",
      "<R><V><![CDATA[&amp; <x> ]]></V></R>",
      "<R><?pi &amp; ?><V/></R>",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    mxml_node_t* root = LoadString(text);
    const std::string compact = SaveCompactText(root);
    const std::string indented = SaveAllocString(root);
    FreeTree(root);
    // Both saved forms are compared through the compact text of the tree read back, which leaves
    // out the indentation that one of them carries.
    for (const std::string& saved : {compact, indented}) {
      mxml_node_t* again = LoadString(saved);
      EXPECT_EQ(SaveCompactText(again), compact) << saved;
      FreeTree(again);
    }
  }
}

TEST(XMLDocumentText, UnsafeValuesAreWrittenSoThatTheDocumentParses) {
  struct Case {
    std::string value;
    std::string readBack;
  };
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Each unusable character becomes one replacement, and its neighbours stay. In \xC3\x28 the
  // first byte opens a two-byte sequence that the second does not continue, so \xC3 is replaced
  // and the parenthesis survives. U+FFFE and U+FFFF are well-formed UTF-8 but not allowed in XML.
  // Tab, LF and CR must return unchanged, though an XML reader turns a bare CR into LF.
  const Case cases[] = {
      {"bell\x07"
       "end",
       "bell" + kFFFD + "end"},
      {std::string("nul\0end", 7), "nul" + kFFFD + "end"},
      {"esc\x1B[0m", "esc" + kFFFD + "[0m"},
      {"bad \xC3\x28 utf8", "bad " + kFFFD + "( utf8"},
      {"nonchar \xEF\xBF\xBE\xEF\xBF\xBF", "nonchar " + kFFFD + kFFFD},
      {"tab\tlf\ncr\r kept", "tab\tlf\ncr\r kept"},
      {"&amp; <tag> ]]> \"q\"", "&amp; <tag> ]]> \"q\""},
  };
  // All values go into one document, so a single badly written one makes the load fail for the
  // lot.
  mxml_node_t* root = AddElement(nullptr, "Values");
  for (const Case& c : cases) AddString(root, "V", c.value);
  mxml_node_t* loaded = LoadString(SaveAllocString(root));
  mxml_node_t* v = GetElement(loaded, "V");
  for (const Case& c : cases) {
    // Values and cases are walked in step, so a missing element has to stop the test here before
    // the null node is used.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(ValueOf(v, nullptr), c.readBack);
    v = GetNextTwinElement(v);
  }
  FreeTree(loaded);
  FreeTree(root);
}

TEST(XMLDocumentText, RepairAndExtractRootTakesTheTree) {
  // A document from NewXML: the root comes out standalone, the declaration is freed.
  mxml_node_t* settings = SampleSettings();
  // The pointer comparison shows that the root is the same node taken out of its document and not
  // a copy, so the earlier pointer stays valid.
  mxml_node_t* root = RepairAndExtractRoot(NewXML(settings), "Settings");
  EXPECT_EQ(root, settings);
  EXPECT_EQ(mxmlGetParent(root), nullptr);
  // The root element itself.
  EXPECT_EQ(RepairAndExtractRoot(root, "Settings"), root);
  FreeTree(root);
  // Mismatches free the tree and give null.
  EXPECT_EQ(RepairAndExtractRoot(NewXML(SampleSettings()), "Other"), nullptr);
  // On a mismatch the function has already freed the tree, for a bare root as well as for a
  // document, so a caller must not free it after getting null.
  EXPECT_EQ(RepairAndExtractRoot(SampleSettings(), "Other"), nullptr);
  EXPECT_EQ(RepairAndExtractRoot(nullptr, "Settings"), nullptr);
}

// Gives each test an empty folder of its own, so that counting its files reveals leftovers of a
// save.
class XMLDocumentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp puts the chosen name in
    // place of the X characters.
    char pattern[] = "/tmp/ks-xml-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mFolder = pattern;
    mPath = mFolder + "/settings.xml";
  }
  void TearDown() override { std::filesystem::remove_all(mFolder); }

  // Walks the directory from the start on each call. The iterator leaves out the entries for the
  // folder itself and its parent.
  size_t FilesInFolder() const {
    return size_t(std::distance(std::filesystem::directory_iterator(mFolder),
                                std::filesystem::directory_iterator()));
  }

  std::string mFolder;
  std::string mPath;
};

TEST_F(XMLDocumentFile, SaveReplacesTheFileWholeWithTheGivenMode) {
  mxml_node_t* document = NewXML(SampleSettings());
  SaveFile(mPath, document);
  struct stat info {};
  ASSERT_EQ(stat(mPath.c_str(), &info), 0);
  // The mask removes the file type bits from st_mode. Without a mode argument the file is readable
  // and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  SetInt(GetElement(document, "Settings"), "Port", 9090);
  // The file already exists with mode 0600, so this shows that saving again applies the new mode
  // as well as the new content.
  SaveFile(mPath, document, 0640);
  ASSERT_EQ(stat(mPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(FilesInFolder(), 1u);  // no temporary file left behind

  mxml_node_t* loaded = LoadFile(mPath);
  int32_t port = 0;
  EXPECT_TRUE(GetInt(loaded, "Port", port));
  EXPECT_EQ(port, 9090);
  FreeTree(loaded);
  FreeTree(document);
}

TEST_F(XMLDocumentFile, LoadFailuresNameTheirCause) {
  const HierarchicalException missing = Thrown([&] { LoadFile(mPath); });
  // The first level of the exception names the system cause, with errno kept in it, so a caller
  // can tell a missing file from a damaged one.
  EXPECT_EQ(missing.First().classCode, KsClassCode("file")) << missing.what();
  EXPECT_EQ(missing.First().error, ENOENT);

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(mPath) << "<Settings><Port>1</Port>";  // cut off
  const HierarchicalException cut = Thrown([&] { LoadFile(mPath); });
  EXPECT_TRUE(cut.FirstIs(xmltest::kXMLh, kMalformedDocument)) << cut.what();
  EXPECT_NE(cut.First().name.find(mPath), std::string::npos);

  // A sparse file: large in size, cheap on disk, refused before it is read.
  ASSERT_EQ(truncate(mPath.c_str(), off_t(kMaxDocumentLength + 1)), 0);
  ExpectXMLh(kTooLarge, [&] { LoadFile(mPath); });
}

TEST_F(XMLDocumentFile, SaveIntoAMissingFolderFails) {
  mxml_node_t* root = SampleSettings();
  const HierarchicalException failure =
      Thrown([&] { SaveFile(mFolder + "/missing/settings.xml", root); });
  EXPECT_EQ(failure.First().classCode, KsClassCode("file")) << failure.what();
  EXPECT_EQ(FilesInFolder(), 0u);
  // The failed save leaves the tree with the caller, who still has to free it.
  FreeTree(root);
}

// A FILE holding bytes, read back with FReadLine.
std::unique_ptr<FILE, int (*)(FILE*)> FileWith(const std::string& bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
  EXPECT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  // Besides going back to the start, this is the repositioning that C requires between writing to
  // a stream and reading from it.
  std::rewind(file.get());
  return file;
}

TEST(FReadLine, LinesWithoutTheirEnds) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // One CR directly before the LF belongs to the line end and is dropped; others are content, so
  // \r\r\n leaves one CR. A lone LF is one empty line, while an empty file has no lines. Zero
  // bytes and very long lines come through whole.
  const Case cases[] = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"last without end", {"last without end"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"inner\rcr\r\r\n", {"inner\rcr\r"}},
      {std::string("nul\0inside\n", 11), {std::string("nul\0inside", 10)}},
      {std::string(100000, 'x') + "\nshort", {std::string(100000, 'x'), "short"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    auto file = FileWith(c.bytes);
    std::vector<std::string> lines;
    // Old content shows that the call that finds no line also clears the string, even when it is
    // the first one on an empty file.
    std::string line = "stale";
    while (FReadLine(file.get(), line)) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(line, "");
    // Asking again at the end keeps giving false.
    EXPECT_FALSE(FReadLine(file.get(), line));
  }
}

TEST(FReadLine, SixteenBitLinesAreDecodedFromUTF8) {
  auto file = FileWith(
      "Gr\xC3\xBC\xC3\x9F"
      "e\r\n\xF0\x9F\x98\x80 smile\nbad \xFF");
  std::u16string line;
  ASSERT_TRUE(FReadLine(file.get(), line));
  EXPECT_EQ(line, u"Gr\u00FC\u00DFe");
  ASSERT_TRUE(FReadLine(file.get(), line));
  // This character needs two 16-bit units, so the comparison also covers surrogate pairs.
  EXPECT_EQ(line, u"\U0001F600 smile");
  ASSERT_TRUE(FReadLine(file.get(), line));
  // The stray byte becomes U+FFFD, and a last line without an end is still delivered.
  EXPECT_EQ(line, u"bad \uFFFD");
  EXPECT_FALSE(FReadLine(file.get(), line));
}

TEST(FReadLine, ReadErrorIsReported) {
  // A stream opened for writing only cannot be read.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen("/dev/null", "w"), &std::fclose);
  ASSERT_NE(file, nullptr);
  std::string line;
  // A read error throws instead of returning false, so it cannot be mistaken for the end of the
  // file.
  ExpectXMLh(kFileFailure, [&] { FReadLine(file.get(), line); });
  ExpectXMLh(kBadArgument, [&] { FReadLine(nullptr, line); });
}

}  // namespace
