// The search-string grammar (Kestrun::ParseSearchString) as one table of strings and the
// words, texts and error each gives; and NFC indexing: canonically equal spellings of a
// word find each other's documents on a real engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/TextConversion.h"

using namespace kestrun_test;

namespace {

// One word as "text flags" (flags in hex), then what differs from a plain word.
std::string Describe(const Kestrun::SearchWord& word) {
  char flags[16];
  std::snprintf(flags, sizeof flags, " %02x", unsigned(word.flags));
  std::string line = KsUTF16ToUTF8(word.text) + flags;
  if (word.firstDistance != -1) line += " near=" + std::to_string(word.firstDistance);
  if (word.distance != -1) line += " distance=" + std::to_string(word.distance);
  if (!word.unanchoredExactString.empty()) {
    line += " u=" + KsUTF16ToUTF8(word.unanchoredExactString);
  }
  if (!word.regExp.empty()) line += " re=" + KsUTF16ToUTF8(word.regExp);
  if (word.negated) line += " negated";
  if (word.ignoreMask != 0) {
    char mask[16];
    std::snprintf(mask, sizeof mask, " mask=%02x", unsigned(word.ignoreMask));
    line += mask;
  }
  return line;
}

struct GrammarCase {
  std::u16string input;
  std::vector<std::string> words;  // Describe() of each word, in order
  std::vector<std::string> strings;
  bool error = false;
};

const GrammarCase kGrammar[] = {
    {u"", {}, {}},
    {u" \t\u3000 ", {}, {}},
    {u"Hello World", {"hello 00", "world 00"}, {}},
    // Decomposed input gives the composed, lower-cased word that indexing holds.
    {u"E\u0301te", {"\u00e9te 00"}, {}},
    {u"\"a b c\"", {"a 04", "b 00", "c 08"}, {}},
    {u"\"a b\"~3 c", {"a 04 near=3", "b 08", "c 00"}, {}},
    {u"\"a b\"~99999999999", {"a 04 near=2147483647", "b 08"}, {}},
    {u"\"one\"~2 \"\" \"two\"", {"one 00", "two 00"}, {}},
    // An unclosed quote ends at the end, without an error.
    {u"x \"a b", {"x 00", "a 04", "b 08"}, {}},
    {u"-x NOT y", {"x 02", "y 02"}, {}},
    {u"-\"a b\" NOT src/main.c", {"a 40", "b 08", "src 40", "main 00", "c 08"}, {}},
    {u"x OR y | z", {"x 00", "y 10", "z 10"}, {}},
    {u"x|y OR \"a b\" c", {"x 00", "y 10", "a 14", "b 08", "c 00"}, {}},
    {u"x OR -y -\"a b\"~2", {"x 00", "y 12", "a 40 near=2", "b 08"}, {}},
    // '|' is text inside patterns, phrases and exact strings.
    {u"/a|b/ \"c|d\" `e|f`", {" 00 re=a|b", "c 04", "d 08", "e 24", "f 28"}, {"e|f"}},
    // Operators without an operand are dropped; in lower case they are words.
    {u"OR x NOT", {"x 00"}, {}},
    {u"| x OR", {"x 00"}, {}},
    {u"not or ORe", {"not 00", "or 00", "ore 00"}, {}},
    {u"word* -pre*fix** *", {"word 01", "pre 40", "fix 09"}, {}},
    // Paths stay text: a token that cuts into several words is a phrase.
    {u"src/main.c /usr/bin", {"src 04", "main 00", "c 08", "usr 04", "bin 08"}, {}},
    {u"a/b/ //", {"a 04", "b 08"}, {}},
    {u"/a.c/ -/x+/ NOT /b/", {" 00 re=a.c", " 00 re=x+ negated", " 00 re=b negated"}, {}},
    // A pattern runs to a slash before a blank or the end, over blanks and inner slashes.
    {u"/a b/ c /usr/bin /x\\x2f/", {" 00 re=a b", "c 00", " 00 re=usr/bin /x\\x2f"}, {}},
    {u"x OR /re/", {"x 00", " 10 re=re"}, {}},
    {u"// /", {}, {}},
    {u"/(/ x", {"x 00"}, {}, true},
    {u"/\xD800/", {}, {}, true},
    {u"`Exact Text`", {"exact 24", "text 28"}, {"Exact Text"}},
    {u"`{cd}\u00c9t\u00e9` `{pbmk}a`",
     {"\u00e9t\u00e9 20 mask=03", "a 20 mask=3c"},
     {"\u00c9t\u00e9", "a"}},
    {u"-`a b` NOT `c`", {"a 60", "b 28", "c 22"}, {"a b", "c"}},
    {u"`{u}Some Thing` OR -`{uc}x`", {" 00 u=Some Thing", " 10 u=x negated mask=01"}, {}},
    // A doubled backquote stands for itself, inside an exact string and out.
    {u"`it``s` a``b ``", {"it 24", "s 28", "a 04", "b 08"}, {"it`s"}},
    // An exact string without a word is left out, text and all.
    {u"`!!!` `{c}`", {}, {}},
    {u"x `abc", {"x 00", "abc 20"}, {"abc"}, true},
    {u"x `{cd", {"x 00"}, {}, true},
    {u"`{cd` y", {}, {}, true},
    {u"`{cz}a`", {"a 20 mask=01"}, {"a"}, true},
    {u"\u6771\u4eac", {"\u6771 04", "\u4eac 08"}, {}},
};

TEST(ParseSearchString, EveryConstructAndErrorOfTheGrammar) {
  for (const GrammarCase& c : kGrammar) {
    SCOPED_TRACE("input: " + KsUTF16ToUTF8(c.input));
    // The parser appends to what the lists hold and sets the flag either way.
    std::vector<Kestrun::SearchWord> words(1);
    words[0].text = u"kept";
    std::vector<std::u16string> strings{u"kept"};
    bool error = !c.error;
    Kestrun::ParseSearchString(c.input, words, strings, error);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0].text, u"kept");
    ASSERT_FALSE(strings.empty());
    EXPECT_EQ(strings[0], u"kept");
    std::vector<std::string> described, texts;
    for (size_t i = 1; i < words.size(); ++i) described.push_back(Describe(words[i]));
    for (size_t i = 1; i < strings.size(); ++i) texts.push_back(KsUTF16ToUTF8(strings[i]));
    EXPECT_EQ(described, c.words);
    EXPECT_EQ(texts, c.strings);
    EXPECT_EQ(error, c.error);
  }
}

// A word written composed finds documents written decomposed (in a field of one part and in
// a part after the separator) and the other way round; the parser's word finds them all.
TEST(ParseSearchString, CanonicallyEqualSpellingsFindTheSameDocuments) {
  ScratchFolder scratch;
  PathComparator comparator;
  auto engine = OpenEngine(scratch.Path() + "/Nfc.ksindex", comparator);
  const std::string separator = KsUTF16ToUTF8(Kestrun::kFieldPartSeparator);
  const std::vector<int32_t> all{
      Add(*engine, {"Cafe\u0301 noir"}, Record("/a")),
      Add(*engine, {"", "menu.txt" + separator + "Cafe\u0301 Cre\u0300me"}, Record("/b")),
      Add(*engine, {"Caf\u00e9 cr\u00e8me"}, Record("/c"))};
  ASSERT_GT(Add(*engine, {"cafe noir"}, Record("/d")), 0);
  for (int32_t id : all) ASSERT_GT(id, 0);
  for (const std::u16string& spelling :
       {std::u16string(u"caf\u00e9"), std::u16string(u"CAFE\u0301")}) {
    SCOPED_TRACE(KsUTF16ToUTF8(spelling));
    std::vector<int32_t> ids;
    engine->DocumentsWithWord(spelling, 0x1ff, ids);
    EXPECT_EQ(ids, all);

    std::vector<Kestrun::SearchWord> words;
    std::vector<std::u16string> strings;
    bool error = true;
    Kestrun::ParseSearchString(spelling, words, strings, error);
    ASSERT_EQ(words.size(), 1U);
    EXPECT_FALSE(error);
    EXPECT_EQ(words[0].text, u"caf\u00e9");
    engine->DocumentsWithWord(words[0].text, 0x1ff, ids);
    EXPECT_EQ(ids, all);
  }
  engine->Close();
}

}  // namespace
