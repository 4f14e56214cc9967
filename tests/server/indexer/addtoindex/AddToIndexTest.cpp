// The texts a document's path gives its engine fields: the words split out of a file name,
// the separator of a path, the file name and container split, Hangul recomposition and the
// parent-folder field under each preference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexer/Indexer.h"
#include "runtime/TextConversion.h"

namespace {

std::string UTF8(const std::u16string& text) { return KsUTF16ToUTF8(text); }
std::u16string UTF16(const std::string& text) { return KsUTF8ToUTF16(text); }

const std::string kSeparator = UTF8(std::u16string(Indexer::kMetadataSeparator));

// Decomposed jamo spellings of the syllables the tables use.
const std::string kHanJamos = UTF8(u"\u1112\u1161\u11AB");   // U+D55C
const std::string kGeulJamos = UTF8(u"\u1100\u1173\u11AF");  // U+AE00
const std::string kHanGeul = UTF8(u"\uD55C\uAE00");

std::string FileNameOf(const std::string& path) {
  std::u16string fileName;
  std::u16string container;
  const std::u16string path16 = UTF16(path);
  Indexer::ExtractFileNameAndContainerName(path16, fileName, container,
                                           Indexer::PathSeparator(path16));
  return UTF8(fileName);
}

TEST(AddToIndexTest, MetadataSeparatorIsTheThreeCodeUnits) {
  EXPECT_EQ(std::u16string(Indexer::kMetadataSeparator), std::u16string({0x2016, 0x2182, 0x2016}));
}

struct WordsCase {
  std::string name;
  std::string words;  // appended after the separator; "" leaves the name as it is
};

TEST(AddToIndexTest, FileNameGetsItsSplitWordsAppended) {
  const std::vector<WordsCase> cases = {
      {"MyReport2021-notes.txt", "My Report 2021"},
      {"XMLParser.h", "XML Parser"},
      {"notes.txt", ""},
      {"HTTPServer2Config", "HTTP Server 2 Config"},
      {"parseXML", "parse XML"},
      {"iPhone", "i Phone"},
      {"ABc", "A Bc"},
      // Digits and letters, both ways round.
      {"report2021", "report 2021"},
      {"2021report", "2021 report"},
      {"a1b2", "a 1 b 2"},
      {"v2.0-final", "v 2"},
      // Runs without a boundary are left out; those with one are joined by single spaces.
      {"ABC", ""},
      {"abc_DEF-123 xyz", ""},
      {"OneTwo three FourFive.txt", "One Two Four Five"},
      {"My  Report", ""},
      // Letters outside ASCII have no case here: they end a run like any other character.
      {"Caf\u00E9Menu2", "Menu 2"},
      {"\u00DCberFlieger", "ber Flieger"},
      {"\u00E9t\u00E9", ""},
      {"\u65E5\u672C\u8A9ETest", ""},
      {"\U0001F600MyFile", "My File"},
      // Nothing to split.
      {"", ""},
      {"-_. ()", ""},
      {"...", ""},
  };
  for (const WordsCase& c : cases) {
    const std::string expected = c.words.empty() ? c.name : c.name + kSeparator + c.words;
    EXPECT_EQ(FileNameOf("/Users/u/" + c.name), expected) << c.name;
  }
}

TEST(AddToIndexTest, WordsAreSplitAfterTheNameIsRecomposed) {
  // The recomposed syllables are not letters: the run is "Doc2" alone.
  EXPECT_EQ(FileNameOf("/d/" + kHanJamos + kGeulJamos + "Doc2"),
            kHanGeul + "Doc2" + kSeparator + "Doc 2");
}

TEST(AddToIndexTest, SeparatorIsThePathsFirstSlashOrBackslash) {
  const std::vector<std::pair<std::string, char16_t>> cases = {
      {"/Users/u/a.txt", u'/'},
      {"C:\\Docs\\a.txt", u'\\'},
      {"a\\b/c", u'\\'},
      {"a/b\\c", u'/'},
      {"\\", u'\\'},
      {"name.txt", u'/'},
      {"", u'/'},
  };
  for (const auto& [path, separator] : cases) {
    EXPECT_EQ(Indexer::PathSeparator(UTF16(path)), separator) << path;
  }
}

struct SplitCase {
  std::string path;
  std::string fileName;
  std::string container;  // what the container holds afterwards; it starts as "before"
};

TEST(AddToIndexTest, PathSplitsIntoFileNameAndContainer) {
  const std::vector<SplitCase> cases = {
      {"/Users/u/Docs/c.txt", "c.txt", "Docs"},
      {"Docs/c.txt", "c.txt", "Docs"},
      // The only separator is the first code unit: no parent folder name.
      {"/c.txt", "c.txt", ""},
      // No separator: the whole path is the name and the container keeps its value.
      {"c.txt", "c.txt", "before"},
      {"", "", "before"},
      {"/a/b/", "", "b"},
      // A backslash path splits at backslashes only.
      {"C:\\Docs\\a/b.txt", "a/b.txt", "Docs"},
      {"\\\\server\\share\\c.txt", "c.txt", "share"},
      {"\\c.txt", "c.txt", ""},
      {"/Users/u/x\\y/c.txt", "c.txt", "x\\y"},
      // Both texts are recomposed.
      {"/" + kHanJamos + "/" + kGeulJamos, UTF8(u"\uAE00"), UTF8(u"\uD55C")},
  };
  for (const SplitCase& c : cases) {
    const std::u16string path = UTF16(c.path);
    std::u16string fileName = u"stale";
    std::u16string container = u"before";
    Indexer::ExtractFileNameAndContainerName(path, fileName, container,
                                             Indexer::PathSeparator(path));
    EXPECT_EQ(UTF8(fileName), c.fileName) << c.path;
    EXPECT_EQ(UTF8(container), c.container) << c.path;
  }
}

struct HangulCase {
  std::u16string text;
  std::u16string expected;
};

TEST(AddToIndexTest, HangulJamosAreRecomposed) {
  const std::vector<HangulCase> cases = {
      // Known syllables: leading consonant, vowel and trailing consonant, or the first two.
      {u"\u1112\u1161\u11AB", u"\uD55C"},
      {u"\u1100\u1173\u11AF", u"\uAE00"},
      {u"\u1100\u1161", u"\uAC00"},
      {u"\u1100\u1161\u11A8", u"\uAC01"},
      {u"\u1112\u1175\u11C2", u"\uD7A3"},
      {u"\u1102\u1161", u"\uB098"},
      // Syllables one after another, and amid other text.
      {u"\u1112\u1161\u11AB\u1100\u1173\u11AF", u"\uD55C\uAE00"},
      {u"\u1100\u1161\u1102\u1161", u"\uAC00\uB098"},
      {u"a\u1112\u1161\u11ABb", u"a\uD55Cb"},
      // A vowel takes the leading consonant just before it.
      {u"\u1100\u1100\u1161", u"\u1100\uAC00"},
      // Sequences that stay as they are: a leading consonant at the end, a vowel without
      // one, a trailing consonant after a precomposed syllable or a lone consonant.
      {u"a\u1100", u"a\u1100"},
      {u"\u1100", u"\u1100"},
      {u"\u1161\u11A8", u"\u1161\u11A8"},
      {u"a\u1161", u"a\u1161"},
      {u"\uAC00\u11A8", u"\uAC00\u11A8"},
      {u"\u1100\u11A8", u"\u1100\u11A8"},
      // A second vowel or a code unit just outside the trailing range is left after the
      // syllable; code units just outside the leading and vowel ranges do not compose.
      {u"\u1100\u1161\u1161", u"\uAC00\u1161"},
      {u"\u1100\u1161\u11A7", u"\uAC00\u11A7"},
      {u"\u1100\u1161\u11C3", u"\uAC00\u11C3"},
      {u"\u1113\u1161", u"\u1113\u1161"},
      {u"\u1100\u1176", u"\u1100\u1176"},
      {u"", u""},
  };
  for (const HangulCase& c : cases) {
    std::u16string text = c.text;
    Indexer::RecomposeKoreanHangulSyllablesFromJamos(text);
    EXPECT_EQ(text, c.expected) << UTF8(c.text);
  }
}

TEST(AddToIndexTest, EverySyllableComesBackFromItsJamos) {
  // The Unicode Standard's decomposition of each precomposed syllable, composed again.
  int mismatches = 0;
  for (char16_t syllable = 0xAC00; syllable <= 0xD7A3; ++syllable) {
    const int index = syllable - 0xAC00;
    std::u16string text = {static_cast<char16_t>(0x1100 + index / 588),
                           static_cast<char16_t>(0x1161 + index % 588 / 28)};
    if (index % 28 != 0) {
      text += static_cast<char16_t>(0x11A7 + index % 28);
    }
    Indexer::RecomposeKoreanHangulSyllablesFromJamos(text);
    if (text != std::u16string(1, syllable)) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << static_cast<int>(syllable);
      if (mismatches > 5) {
        break;
      }
    }
  }
}

struct ParentCase {
  std::string path;
  std::string location;
  bool useRelativePath;
  bool useFullPath;
  std::string expected;
};

TEST(AddToIndexTest, ParentFolderFieldFollowsThePreferences) {
  const std::string docs = "/Users/u/Docs";
  const std::vector<ParentCase> cases = {
      {docs + "/a/b/c.txt", docs, true, false, "a/b"},
      {docs + "/c.txt", docs, true, false, ""},
      {docs + "/a/b/c.txt", docs, false, true, docs + "/a/b"},
      {docs + "/c.txt", docs, false, true, docs},
      {docs + "/a/b/c.txt", docs, false, false, "b"},
      {docs + "/c.txt", docs, false, false, "Docs"},
      // The relative path wins over the full one.
      {docs + "/a/b/c.txt", docs, true, true, "a/b"},
      // The location itself, a location given with its separator, the root as location.
      {docs, docs, true, false, ""},
      {docs + "/a/c.txt", docs + "/", true, false, "a"},
      {"/a/c.txt", "/", true, false, "a"},
      {"/c.txt", "/", true, false, ""},
      {"/c.txt", "/", false, true, ""},
      {"/c.txt", "/", false, false, ""},
      // Backslash paths.
      {"C:\\Docs\\a\\b\\c.txt", "C:\\Docs", true, false, "a\\b"},
      {"C:\\Docs\\a\\b\\c.txt", "C:\\Docs", false, true, "C:\\Docs\\a\\b"},
      {"C:\\Docs\\a\\b\\c.txt", "C:\\Docs", false, false, "b"},
      // The folder's name is recomposed, as the file name is.
      {"/d/" + kHanJamos + kGeulJamos + "/c.txt", "/d", false, false, kHanGeul},
  };
  for (const ParentCase& c : cases) {
    const std::u16string path = UTF16(c.path);
    EXPECT_EQ(UTF8(Indexer::ParentFolderField(path, UTF16(c.location), Indexer::PathSeparator(path),
                                              c.useRelativePath, c.useFullPath)),
              c.expected)
        << c.path << " in " << c.location << " relative " << c.useRelativePath << " full "
        << c.useFullPath;
  }
}

}  // namespace
