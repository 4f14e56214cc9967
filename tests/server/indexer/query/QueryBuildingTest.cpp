// Query building: the protocol's queries and filters read from a request element, and the
// engine queries built from them through the engine's real parser: the words' flags and
// distances by operator, the weights by fields, the regular-expression and exact-string
// forms, the errors, and the search log text.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CLogFile.h"
#include "server/indexer/IndexerTestSupport.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

using Weights = std::vector<float>;
// One weight for each of the nine fields, at the position of the field's bit in Fields. A mask of
// 66 is 0x42, bits 1 and 6, and so keeps the two weights of 8 at positions 1 and 6 and sets the
// others to 0.
const Weights kAllFields = {1, 8, 2, 4, 4, 2, 8, 8, 2};

// One search word as expected: what the building sets or keeps of it.
struct Word {
  std::u16string text;
  // As the rows below show, 0x01 marks a prefix star, 0x02 a negated word, 0x04 and 0x08 the first
  // and last word of a group, 0x10 an alternative and 0x40 the start of a negated group. The bits
  // add up: 0x14 is a group that is itself an alternative.
  uint32_t flags;
  // The distance allowed inside a group, kept on the group's first word; -1 means none was set. A
  // proximity query of one group gets its number here.
  int32_t firstDistance = -1;
  // The distance between the items of a proximity query that has several. It is expected on each
  // word, not only on the first word of an item.
  int32_t distance = -1;
  std::u16string regExp = u"";
  // Used with regular expressions and unanchored exact strings, which have no flags set in these
  // rows; ordinary words carry their negation in flags instead.
  bool negated = false;
  std::u16string unanchored = u"";
};

class QueryBuildingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    mIndexer = std::make_unique<Indexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
  }
  // A test may point mLog at a CLogFile on its own stack, which is gone when the test body
  // returns. The pointer is cleared here because the Indexer lives on until the fixture is
  // destroyed.
  void TearDown() override { mIndexer->mLog = nullptr; }

  // Starts from an empty list, so the result holds only what these queries produced. error is
  // overwritten by the build, while logText is appended to, so a caller who wants one entry alone
  // has to clear it first.
  std::vector<Kestrun::Query> Build(const std::vector<Indexer::Query>& queries, int32_t& error,
                                    std::string& logText) const {
    std::vector<Kestrun::Query> out;
    mIndexer->BuildKSQuery(queries, out, error, logText);
    return out;
  }
  // For tests that do not look at the log text; it is collected in a local string and dropped.
  std::vector<Kestrun::Query> Build(const std::vector<Indexer::Query>& queries,
                                    int32_t& error) const {
    std::string logText;
    return Build(queries, error, logText);
  }

  // Members are destroyed in reverse order, so the Indexer goes first, while its temporary folder
  // and its environment still exist. Keep mIndexer the last of the three.
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::unique_ptr<Indexer> mIndexer;
};

// The defaults describe a query on all fields (-1) without proximity or ignore options, so a call
// names only what its case is about.
Indexer::Query MakeQuery(int32_t searchOperator, const std::u16string& text, int32_t fields = -1,
                         int32_t proximity = 0, int32_t ignoreMask = 0) {
  Indexer::Query query;
  query.String = text;
  query.Fields = fields;
  query.SearchOperator = searchOperator;
  query.Proximity = proximity;
  query.ExactStringIgnoreMask = ignoreMask;
  return query;
}

// The size check must stop the function, since the loop indexes query.words by the expected count.
// ASSERT_EQ returns from this helper only: the calling test goes on with its next check.
void ExpectWords(const Kestrun::Query& query, const std::vector<Word>& expected) {
  ASSERT_EQ(query.words.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("word " + std::to_string(i));
    const Kestrun::SearchWord& word = query.words[i];
    EXPECT_EQ(word.text, expected[i].text);
    EXPECT_EQ(word.flags, expected[i].flags);
    EXPECT_EQ(word.firstDistance, expected[i].firstDistance);
    EXPECT_EQ(word.distance, expected[i].distance);
    EXPECT_EQ(word.regExp, expected[i].regExp);
    EXPECT_EQ(word.negated, expected[i].negated);
    EXPECT_EQ(word.unanchoredExactString, expected[i].unanchored);
  }
}

// Every operator with one word and with three, with and without explicit groups in the
// string: what each keeps of the parser's flags, what it adds, and the weights it sets.
TEST_F(QueryBuildingTest, EachOperatorShapesTheParsedWords) {
  // words lists the expected words in the order of the string. Its left-out members fall back to
  // the defaults of Word, so {u"alpha", 0x00} also demands that there is no distance, expression,
  // negation or unanchored string.
  struct Case {
    const char* name;
    int32_t searchOperator;
    std::u16string text;
    int32_t fields;
    int32_t proximity;
    std::vector<Word> words;
    Weights weights;
  };
  // What a mask of 66 leaves of kAllFields: the weights at positions 1 and 6.
  const Weights kNameAndTitle = {0, 8, 0, 0, 0, 0, 8, 0, 0};
  // What a mask of 0x100 leaves: only bit 8 is set, so only the last weight stays. With one word
  // the building also adds the flag 0x200; with three words it does not.
  const Weights kSpotlight = {0, 0, 0, 0, 0, 0, 0, 0, 2};
  const Case cases[] = {
      {"all, one word", 0, u"alpha", -1, 0, {{u"alpha", 0x00}}, kAllFields},
      {"all, or and negation dropped, prefix kept",
       0,
       u"alpha OR beta* -gamma",
       66,
       0,
       {{u"alpha", 0x00}, {u"beta", 0x01}, {u"gamma", 0x00}},
       kNameAndTitle},
      {"all, a phrase stays one",
       0,
       u"\"alpha beta\" gamma",
       -1,
       0,
       {{u"alpha", 0x04}, {u"beta", 0x08}, {u"gamma", 0x00}},
       kAllFields},
      {"any, one word", 1, u"alpha", -1, 0, {{u"alpha", 0x00}}, kAllFields},
      {"any, three words",
       1,
       u"alpha beta gamma",
       -1,
       0,
       {{u"alpha", 0x00}, {u"beta", 0x10}, {u"gamma", 0x10}},
       kAllFields},
      {"any, a phrase is one alternative",
       1,
       u"alpha \"beta gamma\" delta",
       -1,
       0,
       {{u"alpha", 0x00}, {u"beta", 0x14}, {u"gamma", 0x08}, {u"delta", 0x10}},
       kAllFields},
      {"phrase, one word keeps its prefix bit only",
       2,
       u"alpha*",
       -1,
       0,
       {{u"alpha", 0x01}},
       kAllFields},
      {"phrase, three words",
       2,
       u"alpha beta gamma*",
       -1,
       0,
       {{u"alpha", 0x04}, {u"beta", 0x00}, {u"gamma", 0x09}},
       kAllFields},
      {"phrase, groups and negation undone",
       2,
       u"-alpha \"beta gamma\"",
       -1,
       0,
       {{u"alpha", 0x04}, {u"beta", 0x00}, {u"gamma", 0x08}},
       kAllFields},
      {"none, one word", 3, u"alpha", -1, 0, {{u"alpha", 0x02}}, kAllFields},
      {"none, a phrase becomes negated words",
       3,
       u"\"alpha beta\" gamma*",
       -1,
       0,
       {{u"alpha", 0x02}, {u"beta", 0x02}, {u"gamma", 0x03}},
       kAllFields},
      {"pattern, one word", 4, u"alpha", -1, 0, {{u"alpha", 0x00}}, kAllFields},
      {"pattern, the parser's flags stay",
       4,
       u"\"alpha beta\" OR gamma",
       -1,
       0,
       {{u"alpha", 0x04}, {u"beta", 0x08}, {u"gamma", 0x10}},
       kAllFields},
      {"not phrase, one word", 5, u"alpha", -1, 0, {{u"alpha", 0x02}}, kAllFields},
      {"not phrase, three words",
       5,
       u"alpha OR beta gamma*",
       -1,
       0,
       {{u"alpha", 0x40}, {u"beta", 0x00}, {u"gamma", 0x09}},
       kAllFields},
      {"proximity, one word", 6, u"alpha", -1, 3, {{u"alpha", 0x04, 3}}, kAllFields},
      {"proximity, three words one group",
       6,
       u"-alpha beta OR gamma",
       -1,
       3,
       {{u"alpha", 0x06, 3}, {u"beta", 0x00}, {u"gamma", 0x08}},
       kAllFields},
      {"proximity, a phrase and single words as items",
       6,
       u"\"alpha beta\" -gamma delta",
       -1,
       5,
       {{u"alpha", 0x04, -1, 5},
        {u"beta", 0x08, -1, 5},
        {u"gamma", 0x48, -1, 5},
        {u"delta", 0x0c, -1, 5}},
       kAllFields},
      {"proximity, a negated group and a near group kept",
       6,
       u"-\"alpha beta\" \"gamma delta\"~2",
       -1,
       4,
       {{u"alpha", 0x40, -1, 4},
        {u"beta", 0x08, -1, 4},
        {u"gamma", 0x04, 2, 4},
        {u"delta", 0x08, -1, 4}},
       kAllFields},
      {"anchored exact string, one word", 7, u"Alpha", -1, 0, {{u"alpha", 0x20}}, kAllFields},
      {"anchored exact string, three words",
       7,
       u"Alpha Beta Gamma",
       -1,
       0,
       {{u"alpha", 0x24}, {u"beta", 0x20}, {u"gamma", 0x28}},
       kAllFields},
      {"regular expression",
       8,
       u"al.ha",
       0x102,
       0,
       {{u"", 0x00, -1, -1, u"al.ha"}},
       {0, 8, 0, 0, 0, 0, 0, 0, 2}},
      {"regular expression with blanks and slashes",
       8,
       u"(a/ b) c",
       -1,
       0,
       {{u"", 0x00, -1, -1, u"(a/ b) c"}},
       kAllFields},
      {"negated regular expression",
       9,
       u"al.ha",
       -1,
       0,
       {{u"", 0x00, -1, -1, u"al.ha", true}},
       kAllFields},
      {"unanchored exact string",
       10,
       u"`{u}Alpha Beta`",
       -1,
       0,
       {{u"", 0x00, -1, -1, u"", false, u"Alpha Beta"}},
       kAllFields},
      {"not unanchored exact string",
       11,
       u"-`{u}Alpha Beta`",
       -1,
       0,
       {{u"", 0x00, -1, -1, u"", true, u"Alpha Beta"}},
       kAllFields},
      {"find all, fields play no part",
       12,
       u"ignored words",
       2,
       0,
       {{u"doesnotmatter", 0x100}},
       kAllFields},
      {"the one word of a Spotlight query", 0, u"alpha", 0x100, 0, {{u"alpha", 0x200}}, kSpotlight},
      {"Spotlight only, but three words",
       0,
       u"alpha beta gamma",
       0x100,
       0,
       {{u"alpha", 0x00}, {u"beta", 0x00}, {u"gamma", 0x00}},
       kSpotlight},
      {"an unknown operator parses as a pattern",
       13,
       u"alpha OR beta",
       -1,
       0,
       {{u"alpha", 0x00}, {u"beta", 0x10}},
       kAllFields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither 0 nor 1, so the check for 0 proves that the build wrote the value.
    int32_t error = -1;
    // Two rows traced: operator 2 on -alpha "beta gamma" drops the minus and the inner quotes and
    // makes one group of all three words, giving 0x04, 0x00 and 0x08. Operator 6 on "alpha beta"
    // -gamma delta sees three items, so gamma and delta become groups of one word (0x48 and 0x0c)
    // and each word carries the distance 5.
    const std::vector<Kestrun::Query> out =
        Build({MakeQuery(c.searchOperator, c.text, c.fields, c.proximity)}, error);
    EXPECT_EQ(error, 0);
    // Stops the test before out[0] is read from an empty list.
    ASSERT_EQ(out.size(), 1u);
    ExpectWords(out[0], c.words);
    EXPECT_EQ(out[0].weights, c.weights);
  }
}

// The weights by fields: every field by default, a mask keeps only its fields' weights.
TEST_F(QueryBuildingTest, FieldsSelectTheWeights) {
  Kestrun::Query query;
  // Called twice on the same query on purpose: the second call adds nine more weights behind the
  // first nine. Code that wants exactly nine must therefore start from a query without weights.
  Indexer::SetDefaultWeights(query);
  Indexer::SetDefaultWeights(query);
  Weights twice = kAllFields;
  twice.insert(twice.end(), kAllFields.begin(), kAllFields.end());
  EXPECT_EQ(query.weights, twice) << "appended, not replaced";

  // -1 and 0x1ff both select all nine fields, the first as "every bit", the second as exactly the
  // nine bits in use. 0x600 has only bits 9 and 10, so all weights become 0 while the query itself
  // is still built.
  struct Case {
    int32_t fields;
    Weights weights;
  };
  const Case cases[] = {
      {-1, kAllFields},
      {0x1ff, kAllFields},
      {66, {0, 8, 0, 0, 0, 0, 8, 0, 0}},
      {0x001, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x600, {0, 0, 0, 0, 0, 0, 0, 0, 0}},  // bits beyond the nine fields select none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Operator 0 goes through the word parser and operator 8 keeps its text as a regular
    // expression; the same mask has to give the same weights on both ways.
    for (int32_t searchOperator : {0, 8}) {
      int32_t error = 0;
      const std::vector<Kestrun::Query> out =
          Build({MakeQuery(searchOperator, u"x", c.fields)}, error);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].weights, c.weights);
    }
  }
}

// A regular expression on the file name alone that ends with an end anchor also matches
// before the name's split words; an escaped dollar sign is no anchor.
TEST_F(QueryBuildingTest, AnAnchoredRegExpOnTheNameAllowsTheSplitWords) {
  // Whether the last dollar sign is an anchor depends on the number of backslashes before it: none
  // or an even number leaves it an anchor, an odd number escapes it. The C++ literals double each
  // backslash, so the row with six of them holds three and stays unchanged.
  struct Case {
    std::u16string text;
    // Only the value 2, the name field alone, gets the longer ending. 3 and -1 contain the name
    // field too, but the expression would then also run on other fields, and it stays as written.
    int32_t fields;
    std::u16string regExp;
  };
  const Case cases[] = {
      {u"a$", 2, u"a(\u2016.*)?$"},
      {u"a$", 3, u"a$"},
      {u"a$", -1, u"a$"},
      {u"a", 2, u"a"},
      {u"a$b", 2, u"a$b"},
      {u"a\\$", 2, u"a\\$"},                 // a literal "$"
      {u"a\\\\$", 2, u"a\\\\(\u2016.*)?$"},  // a literal backslash, then the anchor
      {u"a\\\\\\$", 2, u"a\\\\\\$"},
      {u"$", 2, u"(\u2016.*)?$"},
  };
  for (const Case& c : cases) {
    // The conversion keeps one byte of each character, which is enough for a label because the
    // texts are plain ASCII.
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()) + " fields " + std::to_string(c.fields));
    int32_t error = 0;
    const std::vector<Kestrun::Query> out = Build({MakeQuery(8, c.text, c.fields)}, error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].words.size(), 1u);
    EXPECT_EQ(out[0].words[0].regExp, c.regExp);
  }
}

// Regular-expression queries that cannot be searched are left out; only an unreadable one
// is an error. Other unreadable strings are an error but still searched for what reads.
TEST_F(QueryBuildingTest, UnreadableStringsAreErrors) {
  // error and queries are independent: an empty regular expression gives neither an error nor a
  // query, an unclosed one gives an error and no query, and a word query with an unclosed
  // backquote gives an error and still one query.
  struct Case {
    int32_t searchOperator;
    std::u16string text;
    int32_t error;
    size_t queries;
  };
  const Case cases[] = {
      {8, u"", 0, 0},
      {9, u"", 0, 0},
      {8, u"(unclosed", 1, 0},
      {9, u"[z-a]", 1, 0},
      {8, u"ok", 0, 1},
      {4, u"`{cd}unclosed", 1, 1},
      {0, u"alpha `beta", 1, 1},
      {4, u"`{x}alpha`", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.searchOperator) + " " +
                 std::string(c.text.begin(), c.text.end()));
    int32_t error = 7;
    const std::vector<Kestrun::Query> out = Build({MakeQuery(c.searchOperator, c.text)}, error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.size(), c.queries);
    // Rows that expect no query have no out[0] to look at.
    if (c.queries == 1) {
      EXPECT_FALSE(out[0].words.empty()) << "what could be read is searched";
    }
  }

  // An error in one query stays the build's error; the others are still built, and the
  // engine queries already in the list stay.
  std::vector<Kestrun::Query> out(1);
  int32_t error = 0;
  std::string logText;
  // The first query fails and adds nothing, the second adds one engine query, and the third is
  // empty and adds nothing. With the one already in the list that makes two, and the success of
  // the second query does not reset the error of the first.
  mIndexer->BuildKSQuery({MakeQuery(8, u"(bad"), MakeQuery(0, u"alpha"), MakeQuery(8, u"")}, out,
                         error, logText);
  EXPECT_EQ(error, 1);
  ASSERT_EQ(out.size(), 2u);
  // The query that was in the list before the call still stands first and untouched, so the new
  // one is found at index 1.
  EXPECT_TRUE(out[0].words.empty());
  ExpectWords(out[1], {{u"alpha", 0x00}});
}

// Operator 7: the ignore-mask bits become the option letters of one anchored exact string,
// and a backquote in the string is searched as itself.
TEST_F(QueryBuildingTest, AnchoredExactStringsCarryTheirOptions) {
  // Runs through all 64 combinations of the six option bits, so a letter that is missing, doubled
  // or tied to the wrong bit shows up for at least one mask.
  for (int32_t mask = 0; mask <= 0x3f; ++mask) {
    SCOPED_TRACE(mask);
    int32_t error = 1;
    const std::vector<Kestrun::Query> out = Build({MakeQuery(7, u"Été", -1, 0, mask)}, error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].words.size(), 1u);
    EXPECT_EQ(out[0].words[0].ignoreMask, uint32_t(mask));
    // The search string keeps its accents and capital letters whatever the mask says; the options
    // travel beside it in ignoreMask and do not change the text.
    EXPECT_EQ(out[0].strings, std::vector<std::u16string>{u"Été"});
  }
  int32_t error = 1;
  // 0x40 lies just above the six bits that have a letter. It is ignored without an error, and 0x15
  // comes back alone.
  std::vector<Kestrun::Query> out = Build({MakeQuery(7, u"Été", -1, 0, 0x15 | 0x40)}, error);
  EXPECT_EQ(error, 0) << "a bit with no letter adds none";
  EXPECT_EQ(out[0].words[0].ignoreMask, 0x15u);

  struct Case {
    std::u16string text;
    std::vector<std::u16string> strings;
  };
  // Operator 7 wraps its text in the parser's own backquote notation, so a backquote inside the
  // text must not end the string early. The last row has the form that operator 10 reads as an
  // unanchored string, and here it has to stay literal text.
  const Case backquoted[] = {
      {u"it`s", {u"it`s"}},
      {u"x``y", {u"x``y"}},
      {u"a ` b", {u"a ` b"}},
      {u"`{u}x`", {u"`{u}x`"}},  // the grammar inside the string is text, not a new string
  };
  for (const Case& c : backquoted) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    error = 1;
    out = Build({MakeQuery(7, c.text)}, error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].strings, c.strings);
    // Checks each word, since a string such as "a ` b" may give more than one. An unanchored
    // string in a word would mean that the text had been read as grammar.
    for (const Kestrun::SearchWord& word : out[0].words) {
      EXPECT_NE(word.flags & Kestrun::kWordExactString, 0u);
      EXPECT_TRUE(word.unanchoredExactString.empty());
    }
  }
}

// The search log text: one entry per query, appended, when the option or the log bit asks.
TEST_F(QueryBuildingTest, TheLogTextShowsEachQuery) {
  // One query for each way an entry can look: with a proximity number, with an ignore mask and
  // non-ASCII text, with its text hidden, without a resulting engine query, and with an operator
  // that has no name.
  const std::vector<Indexer::Query> queries = {
      MakeQuery(6, u"alpha beta", -1, 3),
      MakeQuery(7, u"Été", 2, 0, 5),
      MakeQuery(12, u"secret", 2),
      MakeQuery(8, u""),  // skipped, still logged
      MakeQuery(13, u"x", 1),
  };
  // An entry is the field mask, the operator's name with its parameter if it has one, and the text
  // as UTF-8, each in brackets, closed by a semicolon and a blank. Find-all queries show *** in
  // place of their text, so "secret" does not reach the log.
  const std::string once =
      "[-1] [proximitySearch 3] [alpha beta]; [2] [includesAnchoredExactString 5] "
      "[\xC3\x89t\xC3\xA9]; [2] [findAllDocuments] [***]; [-1] [includesRegExp] []; "
      "[1] [unknownOperator] [x]; ";
  int32_t error = 0;
  std::string logText = "before; ";
  Build(queries, error, logText);
  EXPECT_EQ(logText, "before; ") << "neither the option nor the log bit";

  CLogFile log;
  mIndexer->mLog = &log;
  // A log is attached but its category lacks the query bit, which shows that the bit decides and
  // not the mere presence of a log.
  log.SetCategory(indexer_log::kDefault);
  Build(queries, error, logText);
  EXPECT_EQ(logText, "before; ") << "the other log bits do not log queries";

  log.SetCategory(indexer_log::kQueries);
  Build(queries, error, logText);
  EXPECT_EQ(logText, "before; " + once);

  // Takes the log bit away again, so that the next entries can only come from the mLogQuery
  // option.
  log.SetCategory(0);
  mIndexer->mLogQuery = true;
  Build(queries, error, logText);
  // The text grew by one more copy of the entries: "before; " and the first copy are still in
  // front.
  EXPECT_EQ(logText, "before; " + once + once);

  // The position in the list is the operator's number. Operators 6 and 7 print their parameter
  // even when it is 0, as the defaults of MakeQuery make it here.
  const std::vector<std::string> names = {
      "includesAllWords",
      "includesAnyWord",
      "includesExactPhrase",
      "doesNotIncludeWords",
      "searchPattern",
      "doesNotIncludeExactPhrase",
      "proximitySearch 0",
      "includesAnchoredExactString 0",
      "includesRegExp",
      "doesNotIncludeRegExp",
      "includesUnanchoredExactString",
      "doesNotIncludeUnanchoredExactString",
      "findAllDocuments",
  };
  for (int32_t searchOperator = 0; searchOperator <= 12; ++searchOperator) {
    logText.clear();
    Build({MakeQuery(searchOperator, u"w", 4)}, error, logText);
    EXPECT_EQ(logText, "[4] [" + names[size_t(searchOperator)] + "] [" +
                           (searchOperator == 12 ? "***" : "w") + "]; ");
  }
}

// Queries and filters read from a request: in document order, each value that is absent
// or does not read as its type takes the record's default.
TEST_F(QueryBuildingTest, QueriesAndFiltersAreReadFromTheRequest) {
  // The request sets traps for the reader: queries and filters are mixed, later elements leave
  // values out, some values are not numbers, 99999999999 does not fit into 32 bits, and one query
  // sits inside another element.
  XMLTree request(XMLHelper::LoadString(
      "<Search><Query><String>\xC3\x89t\xC3\xA9 du caf\xC3\xA9</String><Fields>66</Fields>"
      "<SearchOperator>6</SearchOperator><Proximity>3</Proximity>"
      "<ExactStringIgnoreMask>21</ExactStringIgnoreMask></Query>"
      "<Filter><FilterKind>50</FilterKind><FilterOperator>104</FilterOperator>"
      "<FilterIgnoreMask>3</FilterIgnoreMask><FilterRegexOptions>9</FilterRegexOptions>"
      "<FilterRegexResultOperator>2</FilterRegexResultOperator>"
      "<FilterRegexResultValue>v\xC3\xA9</FilterRegexResultValue>"
      "<FilterString>a;b</FilterString><FilterTokenSeparator>;</FilterTokenSeparator>"
      "<FilterAge>86400</FilterAge><FilterDate>5000000000</FilterDate>"
      "<FilterDateRangeStart>-10</FilterDateRangeStart>"
      "<FilterDateRangeEnd>4294967296</FilterDateRangeEnd>"
      "<FilterFileType>-1</FilterFileType></Filter>"
      "<Query><String>second</String></Query>"
      "<Query><Fields>many</Fields><SearchOperator>4x</SearchOperator>"
      "<Proximity>99999999999</Proximity><ExactStringIgnoreMask/></Query>"
      "<Filter><FilterKind>x</FilterKind><FilterDate>soon</FilterDate></Filter>"
      "<Other><Query><String>nested</String></Query></Other></Search>"));

  std::vector<Indexer::Query> queries(1);  // appended to
  Indexer::GetQuery(request.get(), queries);
  // The one already in the list plus the three directly below the root. The query inside Other is
  // not read, so only direct children count.
  ASSERT_EQ(queries.size(), 4u);
  struct Expected {
    std::u16string text;
    int32_t fields, searchOperator, proximity, ignoreMask;
  };
  // The first row is the default-built record that was in the list before the call, so it also
  // states the defaults that the other rows fall back to: all fields, operator 4, no proximity and
  // no mask.
  const Expected expected[] = {
      {u"", -1, 4, 0, 0},
      {u"Été du café", 66, 6, 3, 21},
      {u"second", -1, 4, 0, 0},  // nothing carried over from the query before
      {u"", -1, 4, 0, 0},        // values that do not read
  };
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(queries[i].String, expected[i].text);
    EXPECT_EQ(queries[i].Fields, expected[i].fields);
    EXPECT_EQ(queries[i].SearchOperator, expected[i].searchOperator);
    EXPECT_EQ(queries[i].Proximity, expected[i].proximity);
    EXPECT_EQ(queries[i].ExactStringIgnoreMask, expected[i].ignoreMask);
  }

  std::vector<Indexer::Filter> filters;
  // Reads the same request again, now for its filters. The two readers ignore each other's
  // elements, so the mixed order in the document does not matter.
  Indexer::GetFilter(request.get(), filters);
  ASSERT_EQ(filters.size(), 2u);
  const Indexer::Filter& full = filters[0];
  EXPECT_EQ(full.FilterKind, 50);
  EXPECT_EQ(full.FilterOperator, 104);
  EXPECT_EQ(full.FilterIgnoreMask, 3);
  EXPECT_EQ(full.FilterRegexOptions, 9);
  EXPECT_EQ(full.FilterRegexResultOperator, 2);
  EXPECT_EQ(full.FilterRegexResultValue, u"vé");
  EXPECT_EQ(full.FilterString, u"a;b");
  EXPECT_EQ(full.FilterTokenSeparator, u";");
  EXPECT_EQ(full.FilterAge, 86400);
  // 5000000000 here and 4294967296 below are beyond 32 bits, so these checks fail if a date is
  // ever read or stored in a narrower type.
  EXPECT_EQ(full.FilterDate, 5000000000);
  EXPECT_EQ(full.FilterDateRangeStart, -10);
  EXPECT_EQ(full.FilterDateRangeEnd, 4294967296);
  EXPECT_EQ(full.FilterFileType, -1);
  // Its two values are not numbers and all others are absent; both cases end at the same defaults,
  // 0 or empty text.
  const Indexer::Filter& empty = filters[1];
  EXPECT_EQ(empty.FilterKind, 0);
  EXPECT_EQ(empty.FilterOperator, 0);
  EXPECT_EQ(empty.FilterDate, 0);
  EXPECT_EQ(empty.FilterAge, 0);
  EXPECT_EQ(empty.FilterFileType, 0);
  EXPECT_TRUE(empty.FilterString.empty());
  EXPECT_TRUE(empty.FilterTokenSeparator.empty());
  EXPECT_TRUE(empty.FilterRegexResultValue.empty());

  // A request without queries or filters adds none.
  XMLTree bare(XMLHelper::LoadString("<Search/>"));
  Indexer::GetQuery(bare.get(), queries);
  Indexer::GetFilter(bare.get(), filters);
  // The counts from before are unchanged: a request without matching elements neither adds records
  // nor clears the caller's lists.
  EXPECT_EQ(queries.size(), 4u);
  EXPECT_EQ(filters.size(), 2u);
}

}  // namespace
