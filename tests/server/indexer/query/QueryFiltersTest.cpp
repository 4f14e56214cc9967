// The result filters of a search on a real index in a temporary folder: the copy's order,
// drop rules and the "(?#" rule; both tokenizestring; the text operators with alternatives,
// ignore masks and negation; patterns with their options, a pattern that does not compile
// and one that backtracks without end; the captured values of kind 50 and their result
// operators; the date operators (calendar ranges with an injected clock in a fixed zone);
// the item type; the path restriction; the and/or short-circuit.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/TextConversion.h"
#include "server/indexer/IndexerTestSupport.h"
#include "support/UtcSeconds.h"

namespace {

using Filter = Indexer::Filter;
using Names = std::vector<std::string>;

std::u16string U16(const std::string& text) { return KsUTF8ToUTF16(text); }

constexpr int64_t kHour = 3600;

// The base of the other builders. Without a separator the whole string is one operand, so
// "fox|dog" is searched literally unless "|" is passed as the separator.
Filter Text(int32_t kind, int32_t op, const std::string& string, int32_t mask = 0,
            const std::string& separator = "") {
  Filter filter;
  filter.FilterKind = kind;
  filter.FilterOperator = op;
  filter.FilterString = U16(string);
  filter.FilterIgnoreMask = mask;
  filter.FilterTokenSeparator = U16(separator);
  return filter;
}

// Goes through Text without a separator, so the pattern is never split and may contain any
// character. Pattern alternatives in the filter's own sense are built with Text and operator 4
// instead.
Filter Pattern(int32_t kind, int32_t op, const std::string& pattern, int32_t options = 0) {
  Filter filter = Text(kind, op, pattern);
  filter.FilterRegexOptions = options;
  return filter;
}

// Kind 50, operator 4: pattern's group 1 tested by result operator against value.
Filter Captured(const std::string& pattern, int32_t result, const std::string& value,
                int32_t mask = 0, int32_t op = 4) {
  Filter filter = Text(50, op, pattern, mask);
  filter.FilterRegexResultOperator = result;
  filter.FilterRegexResultValue = U16(value);
  return filter;
}

// Takes the filter by value and returns the changed copy, so it can wrap another builder's result
// inside a table row.
Filter WithOptions(Filter filter, int32_t options) {
  filter.FilterRegexOptions = options;
  return filter;
}

// Leaves the age and the dates at their defaults; a test sets those that the operator under test
// reads.
Filter Date(int32_t kind, int32_t op) {
  Filter filter;
  filter.FilterKind = kind;
  filter.FilterOperator = op;
  return filter;
}

// Sees each fold of a filter result into the list result.
class CountingIndexer : public Indexer {
 public:
  using Indexer::Indexer;
  // Counts and then lets the real method decide, so the outcome is that of the base class. A
  // filter whose operator rejects the document outright does not come through here, which is why
  // some rows of the list test expect fewer folds than filters looked at.
  bool EvaluateFilterListResultForFilterResult(bool result, bool& listResult) override {
    ++folds;
    return Indexer::EvaluateFilterListResultForFilterResult(result, listResult);
  }
  // Grows until a test sets it back to 0.
  int folds = 0;
};

// path and the numbers go into the document's record, fields into the engine's index. The file
// name exists in both and the two have to be given separately.
struct Doc {
  std::string path;
  kestrun_test::Fields fields;
  int64_t modification = 0;
  int64_t creation = 0;
  // The document date. When it is 0 the modification date takes its place.
  int64_t fourth = 0;
  int32_t itemType = 0;
};

class QueryFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    mEnvironment.Set("LC_ALL", "C");  // the first weekday: Monday
    mIndexer =
        std::make_unique<CountingIndexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
    // Set first because the next line opens the engine on this path.
    mIndexer->mIndexPath = mTemp / "Index.ksindex";
    mEngine = kestrun_test::OpenEngine(mIndexer->mIndexPath, *mIndexer);
    int32_t major = 0, minor = 0;
    // The engine's real index version is copied into the indexer, because this fixture opens the
    // engine itself and hands it over.
    mEngine->GetIndexVersion(major, minor);
    mIndexer->mIndexVersionMajor = uint32_t(major);
    mIndexer->mIndexVersionMinor = uint32_t(minor);
    // A borrowed pointer: the fixture keeps the ownership in mEngine.
    mIndexer->mEngine = mEngine.get();
  }
  void TearDown() override {
    // The indexer's pointer is cleared before the engine is destroyed, so it never points at a
    // dead engine. The engine in turn was opened with a reference to the indexer and therefore has
    // to go first.
    mIndexer->mEngine = nullptr;
    mEngine.reset();
  }

  // Lets the indexer write the record bytes itself, so the filters read the same layout that they
  // meet in a real index.
  std::string Record(const Doc& doc) {
    Indexer::DocData record;
    mIndexer->AllocDocData(doc.path.c_str(), "", "", doc.modification, doc.creation, 0, doc.fourth,
                           0, doc.itemType, false, true, "", "", 0, "", record);
    return record.bytes;
  }

  // Remembers the path of each new id for Kept and commits once after the whole batch. A failed
  // ASSERT_GT leaves this function before the commit, and the calling test then runs on an index
  // without these documents.
  void Add(const std::vector<Doc>& docs) {
    for (const Doc& doc : docs) {
      const int32_t id = kestrun_test::Add(*mEngine, doc.fields, Record(doc));
      ASSERT_GT(id, 0) << doc.path;
      mNames[id] = doc.path;
    }
    mEngine->CommitIndex(0);
  }

  // The documents of the index that one filter pass keeps, by path, in id order.
  Names Kept(const std::vector<Filter>& filters, bool orOperator = false,
             const std::string& restriction = "") {
    // Only needed as an output of the copy; with no queries passed in, it stays empty.
    std::vector<Indexer::Query> kept;
    // The filters are not passed to the pass directly: the callbacks read them from mFiltering, so
    // copy, orOperator and pathRestriction must all be set before FilterWithCallback runs.
    Indexer::CopyAndReorderFilters(filters, mIndexer->mFiltering.copy, {}, kept);
    mIndexer->mFiltering.orOperator = orOperator;
    mIndexer->mFiltering.pathRestriction = restriction;
    // Set to 0 for each call, so a test reads the count of its latest pass only. stoppedMatches is
    // not reset here; tests that check it do so themselves.
    mIndexer->mFiltering.filteredOutByPath = 0;
    std::vector<Kestrun::SearchResult> results;
    results.reserve(mNames.size());
    // Offers each document of the index to the filters, with no search before it. mNames is
    // ordered by id, which gives the results their id order.
    for (const auto& [id, name] : mNames) results.push_back({id, 1.0f});
    int32_t rejected = 0, lowRelevance = 0;
    mEngine->FilterWithCallback(results, mIndexer.get(), 0, rejected, lowRelevance, nullptr);
    EXPECT_EQ(mIndexer->mFilterPass, nullptr) << "the pass state outlives the pass";
    Names names;
    // The engine has removed the rejected entries from results, so what is left in the list is
    // what was kept.
    for (const Kestrun::SearchResult& result : results) names.push_back(mNames[result.id]);
    return names;
  }
  Names Kept(const Filter& filter) { return Kept(std::vector<Filter>{filter}); }

  // Whether one pass of filters keeps a document that is only a record (no field texts).
  bool Retains(const std::vector<Filter>& filters, const Doc& doc, bool orOperator = false) {
    std::vector<Indexer::Query> kept;
    // Runs the callbacks by hand in the engine's order: start, one document, stop. The document
    // has the id 0 and is not in the index, so this suits filters on path, dates and item type,
    // which the record answers alone.
    Indexer::CopyAndReorderFilters(filters, mIndexer->mFiltering.copy, {}, kept);
    mIndexer->mFiltering.orOperator = orOperator;
    // A named local, because FilterDocData gets only a pointer and a length; the bytes have to
    // live until the call is over.
    const std::string record = Record(doc);
    mIndexer->StartFilteringDocData(mEngine.get());
    const bool retained =
        mIndexer->FilterDocData(mEngine.get(), 0, 1.0f, record.data(), int32_t(record.size()));
    mIndexer->StopFilteringDocData(mEngine.get());
    return retained;
  }
  // The dates, as the fourth date of a record each, that filter keeps.
  std::vector<int64_t> KeptDates(const Filter& filter, const std::vector<int64_t>& dates) {
    std::vector<int64_t> kept;
    for (int64_t date : dates) {
      Doc doc;
      doc.path = "/d";
      // A tested date of 0 falls back to the modification date, so it is judged as 1, one second
      // after the epoch.
      doc.modification = 1;
      doc.fourth = date;
      if (Retains({filter}, doc)) kept.push_back(date);
    }
    return kept;
  }

  // Destruction runs from the bottom up: the engine goes before the indexer it refers to, and both
  // go before the folder that holds the index files.
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::unique_ptr<CountingIndexer> mIndexer;
  std::unique_ptr<Kestrun> mEngine;
  // Ordered by id, so lists of names come out in the order in which the documents were added.
  std::map<int32_t, std::string> mNames;
};

// ---- The copy ---------------------------------------------------------------------------

TEST(CopyAndReorderFiltersTest, CheapKindsFirstThenTheOthersInRequestOrder) {
  std::vector<Filter> filters;
  // Kinds from both groups are mixed, and -1 stands for one that does not exist. Kinds 1, 150,
  // 200, 4 and 100 move to the front and 5, 50, -1 and 12 follow; within each group the order of
  // the request stays.
  for (int32_t kind : {5, 1, 150, 50, -1, 200, 4, 12, 100}) filters.push_back(Text(kind, 3, ""));
  // The old entry must be gone afterwards: the copy is replaced, unlike the list of kept queries,
  // which is appended to.
  std::vector<Filter> copy{Text(9, 0, "stale")};
  std::vector<Indexer::Query> kept;
  Indexer::CopyAndReorderFilters(filters, copy, {}, kept);
  std::vector<int32_t> kinds;
  kinds.reserve(copy.size());
  for (const Filter& filter : copy) kinds.push_back(filter.FilterKind);
  EXPECT_EQ(kinds, (std::vector<int32_t>{1, 150, 200, 4, 100, 5, 50, -1, 12}));
}

TEST(CopyAndReorderFiltersTest, FiltersThatCanNeverTellAreLeftOut) {
  Filter age = Date(100, 100);
  // Takes the filter by value, so the shared age filter keeps its default for the next row.
  const auto withAge = [](Filter f, int32_t a) {
    f.FilterAge = a;
    return f;
  };
  // An empty operand is dropped where the comparison would say nothing about a document, as with
  // contains, begins and patterns, but kept for equals and differs, where empty is a real value.
  // Ages from -1 to -4 are dropped only for kinds 100 and 101 with operators 100 and 101; from -5
  // on a negative age counts as a real one.
  const struct {
    const char* label;
    Filter filter;
    bool kept;
  } cases[] = {
      {"empty text, contains", Text(1, 0, ""), false},
      {"empty text, begins", Text(1, 1, ""), false},
      {"empty text, pattern", Text(5, 4, ""), false},
      {"empty text, negated pattern", Text(5, 9, ""), false},
      {"empty text, equals", Text(1, 3, ""), true},
      {"empty text, differs", Text(1, 8, ""), true},
      {"empty text of kind 99", Text(99, 0, ""), false},
      {"a date kind ignores its text", Date(100, 102), true},
      {"item type ignores its text", Date(200, 0), true},
      {"kind 50, contains, empty value", Captured("x(.)", 1, ""), false},
      {"kind 50, differs, empty value", Captured("x(.)", 8, ""), true},
      {"kind 50, equals, empty value", Captured("x(.)", 4, ""), true},
      {"kind 50, result 0, empty value", Captured("x(.)", 0, ""), true},
      {"kind 50, result 299, empty value", Captured("x(.)", 299, ""), false},
      {"kind 50, result 300, empty value", Captured("x(.)", 300, ""), true},
      {"kind 50, contains, a value", Captured("x(.)", 1, "a"), true},
      {"kind 50, operator 9, empty value", Captured("x(.)", 1, "", 0, 9), true},
      {"age -1", withAge(age, -1), false},
      {"age -4", withAge(age, -4), false},
      {"age -5", withAge(age, -5), true},
      {"age 0", withAge(age, 0), true},
      {"age -1, operator 101", withAge(Date(101, 101), -1), false},
      {"age -1, operator 102", withAge(Date(100, 102), -1), true},
      {"age -1, kind 102", withAge(Date(102, 100), -1), true},
  };
  for (const auto& c : cases) {
    std::vector<Filter> copy;
    std::vector<Indexer::Query> kept;
    Indexer::CopyAndReorderFilters({c.filter}, copy, {}, kept);
    // One filter goes in, so the size of the copy alone says whether it was kept.
    EXPECT_EQ(copy.size(), c.kept ? 1u : 0u) << c.label;
  }
}

TEST(CopyAndReorderFiltersTest, ASpotlightQueryStaysOnlyForAPatternComment) {
  const auto query = [](int32_t fields, int32_t op, const std::string& text) {
    Indexer::Query q;
    q.Fields = fields;
    q.SearchOperator = op;
    q.String = U16(text);
    return q;
  };
  // The texts tell the queries apart in the results. Three of them share the text V, so there the
  // number of V entries is what matters.
  const std::vector<Indexer::Query> queries = {
      query(256, 2, "W"), query(256, 2, "V"),    query(256, 0, "V"),
      query(257, 2, "V"), query(-1, 4, "plain"),
  };
  const auto keptStrings = [&](const std::vector<Filter>& filters) {
    std::vector<Filter> copy;
    std::vector<Indexer::Query> kept{query(1, 1, "before")};  // appended to, never cleared
    Indexer::CopyAndReorderFilters(filters, copy, queries, kept);
    Names strings;
    for (const auto& q : kept) strings.push_back(KsUTF16ToUTF8(q.String));
    return strings;
  };
  // The two queries with the field mask 256 and operator 2, one W and one V, are gone. The V with
  // operator 0, the V with mask 257 and the plain query stay without any comment in a pattern.
  const Names withoutComment = {"before", "V", "V", "plain"};
  EXPECT_EQ(keptStrings({}), withoutComment);
  // The comment text W equals the text of the first query, so that one stays as well, at its place
  // in the request; the V of the same form is still dropped.
  EXPECT_EQ(keptStrings({Text(50, 4, "(?#W)kMDItemTitle")}),
            (Names{"before", "W", "V", "V", "plain"}));
  EXPECT_EQ(keptStrings({Text(50, 4, "a(?#V)b(?#W)")}), (Names{"before", "V", "V", "V", "plain"}))
      << "only the first comment counts";
  // In each of these rows the comment does not count, so W is dropped as if there were no filter.
  // The last one has a proper comment, but the filter itself is left out because its result value
  // is empty.
  const struct {
    const char* label;
    Filter filter;
  } noComment[] = {
      {"a negated pattern", Text(50, 9, "(?#W)")}, {"another kind", Text(5, 4, "(?#W)")},
      {"not a pattern", Text(50, 0, "(?#W)")},     {"an unclosed comment", Text(50, 4, "x(?#W")},
      {"three characters", Text(50, 4, "(?#")},    {"a filter left out", Captured("(?#W)x", 1, "")},
  };
  for (const auto& c : noComment) {
    EXPECT_EQ(keptStrings({c.filter}), withoutComment) << c.label;
  }
  EXPECT_EQ(keptStrings({Text(50, 4, "(?#)")}), withoutComment) << "an empty comment";
  // An empty comment does not end the search for one: the comment in the next filter is still
  // found.
  EXPECT_EQ(keptStrings({Text(50, 4, "(?#)"), Text(50, 4, "(?#W)")}),
            (Names{"before", "W", "V", "V", "plain"}));
}

TEST(TokenizeStringTest, WholeSeparatorSplits) {
  // A text always gives at least one token, even when it is empty, and n separators give n + 1
  // tokens. "abab" split by "ab" has two separators and nothing else, hence three empty tokens. An
  // empty separator splits nothing.
  const struct {
    const char16_t* text;
    const char16_t* separator;
    std::vector<std::u16string> tokens;
  } cases[] = {
      {u"", u"|", {u""}},
      {u"a|b", u"", {u"a|b"}},
      {u"", u"", {u""}},
      {u"a|b", u"|", {u"a", u"b"}},
      {u"a|", u"|", {u"a", u""}},
      {u"|a", u"|", {u"", u"a"}},
      {u"a||b", u"|", {u"a", u"", u"b"}},
      {u"a, b,c", u", ", {u"a", u"b,c"}},
      {u"a, , b", u", ", {u"a", u"", u"b"}},
      {u"ab", u"abc", {u"ab"}},
      {u"abab", u"ab", {u"", u"", u""}},
  };
  for (const auto& c : cases) {
    // The function has to clear the list first; otherwise "stale" would show up in the comparison.
    std::vector<std::u16string> tokens{u"stale"};
    EXPECT_EQ(Indexer::tokenizestring(c.text, c.separator, tokens), int32_t(c.tokens.size()))
        << KsUTF16ToUTF8(c.text);
    EXPECT_EQ(tokens, c.tokens) << KsUTF16ToUTF8(c.text) << " by " << KsUTF16ToUTF8(c.separator);
  }
}

TEST(TokenizeStringTest, OneCharacterAtATime) {
  // This form hands out one token per call and keeps its place in position, which starts at 0. It
  // has to give the same tokens as the other form, including the empty one after a trailing comma.
  const struct {
    const char16_t* text;
    std::vector<std::u16string> tokens;
  } cases[] = {
      {u"", {u""}},         {u"a", {u"a"}},     {u"a,b", {u"a", u"b"}},
      {u"a,", {u"a", u""}}, {u",", {u"", u""}}, {u",,a", {u"", u"", u"a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> tokens;
    size_t position = 0;
    std::u16string token;
    while (Indexer::tokenizestring(c.text, u',', position, token)) tokens.push_back(token);
    EXPECT_EQ(tokens, c.tokens) << KsUTF16ToUTF8(c.text);
  }
  // 3 is beyond the length of "ab". A position equal to the length would still give an empty
  // token, as the empty text at position 0 shows; only a position past the end means that nothing
  // is left, and then token is not touched.
  size_t past = 3;
  std::u16string token = u"kept";
  EXPECT_FALSE(Indexer::tokenizestring(u"ab", u',', past, token));
  EXPECT_EQ(token, u"kept");
}

// ---- Text operators ---------------------------------------------------------------------

// Fields: 0 content, 1 file name, 2 parent folder, 3 people, 4 keywords, 5 other metadata,
// 6 title, 7 tags, 8 Spotlight attributes.
class TextFiltersTest : public QueryFiltersTest {
 protected:
  // The base class has to run first, since it opens the engine that Add writes to. Fields that a
  // document leaves out at the end count as empty.
  void SetUp() override {
    QueryFiltersTest::SetUp();
    Add({
        {"/data/Reports/Annual Report.PDF",
         {"the quick brown fox\njumps", "Annual Report.PDF", "Reports", "Alice", "", "", "Annual"}},
        {"/data/Reports/budget.txt",
         {"lazy dog sleeps", "budget.txt", "Reports", "", "", "", "Budget", "red"}},
        {"/data/Notes/.profile", {"", ".profile", "Notes"}},
        {"/data/Notes/R\u00E9sum\u00E9.doc",
         {"caf\u00E9 cr\u00E8me", "R\u00E9sum\u00E9.doc", "Notes", "", "cv", "other"}},
        {"summary", {"x", "summary"}},
    });
  }
};

// These repeat the paths given to Add, letter for letter, because Kept reports documents by path.
const char* const kAnnual = "/data/Reports/Annual Report.PDF";
const char* const kBudget = "/data/Reports/budget.txt";
const char* const kProfile = "/data/Notes/.profile";
const char* const kResume = "/data/Notes/R\u00E9sum\u00E9.doc";
const char* const kSummary = "summary";

// Operators 5 to 9 negate 0 to 4, so the rows come in pairs: 0 with 5, 1 with 6, and so on. With
// alternatives the plain operator needs one that fits, the negated one needs that none fits:
// "fox|dog" keeps the two documents that hold either word under operator 0 and exactly the other
// three under operator 5.
TEST_F(TextFiltersTest, OperatorsByKindWithAlternativesMasksAndNegation) {
  const Names all = {kAnnual, kBudget, kProfile, kResume, kSummary};
  // Two kinds build their text. Extension and bare name split at a dot that is not the first
  // character, so .profile has no extension and is its own bare name. Kind 12 joins the parent
  // folder and the other metadata with a blank, so a document without metadata ends in that blank:
  // "Notes ".
  const struct {
    const char* label;
    Filter filter;
    Names kept;
  } cases[] = {
      {"0 name contains, case matters", Text(1, 0, "report"), {}},
      {"0 name contains, mask c", Text(1, 0, "report", 0x01), {kAnnual}},
      {"0 path contains", Text(0, 0, "/Notes/"), {kProfile, kResume}},
      {"0 content contains either word", Text(5, 0, "fox|dog", 0, "|"), {kAnnual, kBudget}},
      {"5 content contains neither word",
       Text(5, 5, "fox|dog", 0, "|"),
       {kProfile, kResume, kSummary}},
      {"0 without a separator the text is whole", Text(5, 0, "fox|dog"), {}},
      {"0 a separator of two characters", Text(5, 0, "fox, dog", 0, ", "), {kAnnual, kBudget}},
      {"0 diacritics matter", Text(5, 0, "cafe creme"), {}},
      {"0 mask d", Text(5, 0, "cafe creme", 0x02), {kResume}},
      {"1 path begins", Text(0, 1, "/data/Reports/"), {kAnnual, kBudget}},
      {"1 name begins, mask c", Text(1, 1, "BUD", 0x01), {kBudget}},
      {"6 name does not begin", Text(1, 6, "b"), {kAnnual, kProfile, kResume, kSummary}},
      {"2 name ends", Text(1, 2, ".txt"), {kBudget}},
      {"2 longer than every name", Text(1, 2, "a very long name ending in budget.txt"), {}},
      {"7 name does not end", Text(1, 7, ".txt"), {kAnnual, kProfile, kResume, kSummary}},
      {"3 extension equals, mask c", Text(3, 3, "pdf", 0x01), {kAnnual}},
      {"3 empty extension (a leading dot is none)", Text(3, 3, ""), {kProfile, kSummary}},
      {"8 has an extension", Text(3, 8, ""), {kAnnual, kBudget, kResume}},
      {"3 name without extension", Text(2, 3, "budget"), {kBudget}},
      {"3 a name that is all extension", Text(2, 3, ".profile"), {kProfile}},
      {"3 parent folder name", Text(4, 3, "Notes"), {kProfile, kResume}},
      {"3 no folder: the whole path", Text(4, 3, "summary"), {kSummary}},
      {"3 name alternatives", Text(1, 3, "summary;budget.txt", 0, ";"), {kBudget, kSummary}},
      {"8 neither name", Text(1, 8, "summary;budget.txt", 0, ";"), {kAnnual, kProfile, kResume}},
      {"3 title, mask c", Text(8, 3, "budget", 0x01), {kBudget}},
      {"3 people", Text(9, 3, "Alice"), {kAnnual}},
      {"3 keywords", Text(10, 3, "cv"), {kResume}},
      {"3 tags", Text(11, 3, "red"), {kBudget}},
      {"3 parent folder and other metadata", Text(12, 3, "Notes other"), {kResume}},
      {"3 kind 12 of a document without metadata", Text(12, 3, "Notes "), {kProfile}},
      {"0 fields 1-8 leave the content out", Text(6, 0, "fox"), {}},
      {"0 fields 1-8", Text(6, 0, "Alice"), {kAnnual}},
      {"0 fields 0-8", Text(7, 0, "fox"), {kAnnual}},
      {"3 kind 20 tests an empty text", Text(20, 3, ""), all},
      {"0 kind 20 holds nothing", Text(20, 0, "x"), {}},
      {"5 kind 51 holds nothing", Text(51, 5, "x"), all},
      {"10 rejects", Text(1, 10, "x"), {}},
      {"11 rejects", Text(1, 11, "x"), {}},
      {"99 rejects", Text(5, 99, "x"), {}},
      {"-1 rejects", Text(1, -1, "x"), {}},
  };
  for (const auto& c : cases) {
    // Compared without sorting, so the lists in the table have to follow the order of Add.
    EXPECT_EQ(Kept(c.filter), c.kept) << c.label;
  }
}

TEST_F(TextFiltersTest, PatternsWithTheirOptions) {
  // Each option has a row without it next to one with it. For example ^\w+$ on the bare name keeps
  // budget and summary, and option 0x10 adds the name with accents; the name with a blank and the
  // one with a dot fail both ways.
  const struct {
    const char* label;
    Filter filter;
    Names kept;
  } cases[] = {
      {"name", Pattern(1, 4, "^budget\\."), {kBudget}},
      {"case matters", Pattern(1, 4, "^BUDGET"), {}},
      {"0x01 caseless", Pattern(1, 4, "^BUDGET", 0x01), {kBudget}},
      {"^ at the start only", Pattern(5, 4, "^jumps"), {}},
      {"0x02 multiline", Pattern(5, 4, "^jumps", 0x02), {kAnnual}},
      {"dot stops at a newline", Pattern(5, 4, "fox.jumps"), {}},
      {"0x04 dot matches all", Pattern(5, 4, "fox.jumps", 0x04), {kAnnual}},
      {"\\w is ASCII", Pattern(2, 4, "^\\w+$"), {kSummary, kBudget}},
      {"0x10 Unicode properties", Pattern(2, 4, "^\\w+$", 0x10), {kBudget, kResume, kSummary}},
      {"alternatives", Text(1, 4, "^budget;^summary$", 0, ";"), {kBudget, kSummary}},
      {"9 negated", Pattern(1, 9, "\\.txt$"), {kAnnual, kProfile, kResume, kSummary}},
      {"kind 7 on UTF-8: one dot per character", Pattern(7, 4, "caf.\\scr.me"), {kResume}},
      {"kind 7 negated", Pattern(7, 9, "caf.\\s"), {kAnnual, kBudget, kProfile, kSummary}},
      {"a pattern that does not compile never matches", Pattern(1, 4, "("), {}},
      {"nor does its negation fail",
       Pattern(1, 9, "("),
       {kAnnual, kBudget, kProfile, kResume, kSummary}},
      {"a bad alternative leaves the others", Text(1, 4, "(;^budget", 0, ";"), {kBudget}},
  };
  // Taken by value, because the expected list is sorted below; the rows name their documents in no
  // fixed order.
  for (auto c : cases) {
    Names kept = Kept(c.filter);
    std::sort(kept.begin(), kept.end());
    std::sort(c.kept.begin(), c.kept.end());
    EXPECT_EQ(kept, c.kept) << c.label;
  }
}

// A pattern stopped by the limits is no pass, negated or not, and each document where that
// happened is counted.
TEST_F(QueryFiltersTest, APatternStoppedByTheLimitsRejectsAndIsCounted) {
  // Thirty x can be divided between the two x+ and the outer repeat in a huge number of ways, and
  // the blank before the y makes each of them fail. The pattern (x+x+)+y therefore runs into the
  // matching limits instead of ending with a plain no.
  const std::string runaway = std::string(30, 'x') + " y";
  // The same text in the content (field 0) and the Spotlight attributes (field 8).
  const auto both = [](const std::string& text) {
    return kestrun_test::Fields{text, "", "", "", "", "", "", "", text};
  };
  Add({{"/a/runaway", both(runaway)}, {"/a/plain", both("xxy")}, {"/a/other", both("nothing")}});
  // The stopped document is missing from both the plain and the negated rows, so negation does not
  // turn "unknown" into a pass. Only when another alternative really matches, as "x y" does, is it
  // kept, and it is counted even then.
  const struct {
    const char* label;
    Filter filter;
    Names kept;
  } cases[] = {
      {"4", Pattern(5, 4, "(x+x+)+y"), {"/a/plain"}},
      {"9", Pattern(5, 9, "(x+x+)+y"), {"/a/other"}},
      {"kind 7 (UTF-8)", Pattern(7, 4, "(x+x+)+y"), {"/a/plain"}},
      {"kind 7 negated", Pattern(7, 9, "(x+x+)+y"), {"/a/other"}},
      {"another alternative matches",
       Text(5, 4, "(x+x+)+y|x y", 0, "|"),
       {"/a/runaway", "/a/plain"}},
      {"a value pattern", Captured("(.*)", 100, "(x+x+)+y"), {"/a/plain"}},
      {"a value pattern negated", Captured("(.*)", 101, "(x+x+)+y"), {"/a/other"}},
  };
  for (const auto& c : cases) {
    // Kept does not reset this counter, so without this line the counts would add up over the
    // rows.
    mIndexer->mFiltering.stoppedMatches = 0;
    EXPECT_EQ(Kept(c.filter), c.kept) << c.label;
    // One document is stopped in each row and counts once.
    EXPECT_EQ(mIndexer->mFiltering.stoppedMatches, 1) << c.label;
  }
}

// ---- Captured values (kind 50) ---------------------------------------------------------

// One document per value of kMDItemN, and the people of one document as a list.
class CapturedValuesTest : public QueryFiltersTest {
 protected:
  void SetUp() override {
    QueryFiltersTest::SetUp();
    // Puts the text into the last of the nine fields, position 8, where the Spotlight attributes
    // are; the others stay empty.
    const auto spotlight = [](const std::string& text) {
      return kestrun_test::Fields{"", "", "", "", "", "", "", "", text};
    };
    // Each attribute has its own line, and U+299A separates the values of a list, so the authors
    // are two values, Alice and Böb. The people document has no kMDItemWhen line, which keeps it
    // out of all rows on dates, negated or not.
    Add({
        {"9", spotlight("kMDItemN=9\nkMDItemWhen=2026-12-20 11:59")},
        {"10", spotlight("kMDItemN=10\nkMDItemWhen=2026-12-20 12:00")},
        {"20", spotlight("kMDItemN=20\nkMDItemWhen=2026-12-20 12:01")},
        {"21", spotlight("kMDItemN=21\nkMDItemWhen=2026-12-21 00:00")},
        {"people", spotlight("kMDItemAuthors=Alice\u299AB\u00F6b\nkMDItemN=\u299A")},
    });
    // The date text of 7 days ago is then "2026-12-20 12:00".
    mIndexer->mFilterClock = [] { return UtcSeconds(2026, 12, 27, 12, 0, 30); };
  }
};

TEST_F(CapturedValuesTest, ResultOperatorsAtTheirBoundaries) {
  // Group 1 takes everything up to the end of the line, so a value never runs into the next
  // attribute, and it may be empty.
  const char* n = "kMDItemN=([^\\n]*)";
  const char* when = "kMDItemWhen=([^\\n]*)";
  const char* authors = "kMDItemAuthors=([^\\n]*)";
  const Names numbers = {"9", "10", "20", "21"};
  // The negated operators ask whether some value fails the test: 5 with "Alice" keeps people
  // because Böb lacks it. 300 and 301 compare at the minute: 7 days before the clock is 2026-12-20
  // 12:00, so the document with just that text is in neither. For 304 the operand is two texts of
  // 16 characters and one separator, 33 in all, and one character less keeps nothing.
  const struct {
    const char* label;
    Filter filter;
    Names kept;
  } cases[] = {
      {"0 the match alone", Captured(authors, 0, "zzz"), {"people"}},
      {"1 a value contains", Captured(authors, 1, "lic"), {"people"}},
      {"1 normalised values and operand", Captured(authors, 1, "BOB", 0x03), {"people"}},
      {"1 not normalised without a mask", Captured(authors, 1, "bob"), {}},
      {"2 begins", Captured(n, 2, "2"), {"20", "21"}},
      {"3 ends", Captured(n, 3, "0"), {"10", "20"}},
      {"3 a value shorter than R", Captured(n, 3, "110"), {}},
      {"4 equals", Captured(n, 4, "10"), {"10"}},
      {"4 equals an empty value", Captured(n, 4, ""), {"people"}},
      {"5 some value lacks it", Captured(authors, 5, "Alice"), {"people"}},
      {"5 every value has it", Captured(n, 5, "1"), {"9", "20", "people"}},
      {"6 does not begin", Captured(n, 6, "2"), {"9", "10", "people"}},
      {"7 does not end", Captured(n, 7, "0"), {"9", "21", "people"}},
      {"7 a value shorter than R", Captured(n, 7, "110"), {"9", "10", "20", "21", "people"}},
      {"8 differs", Captured(n, 8, "10"), {"9", "20", "21", "people"}},
      {"9 never", Captured(n, 9, "10"), {}},
      {"99 never", Captured(n, 99, "10"), {}},
      {"100 a value matches", Captured(authors, 100, "^B.b$"), {"people"}},
      {"100 case matters", Captured(authors, 100, "^b.B$"), {}},
      {"100 with the user's options",
       WithOptions(Captured(authors, 100, "^b.B$"), 0x01),
       {"people"}},
      {"101 no value fails to match", Captured(n, 101, "^2"), {"9", "10", "people"}},
      {"101 a pattern that does not compile",
       Captured(n, 101, "("),
       {"9", "10", "20", "21", "people"}},
      {"100 a pattern that does not compile", Captured(n, 100, "("), {}},
      {"102 never", Captured(n, 102, "x"), {}},
      {"200 equals L", Captured(n, 200, "10"), {"10"}},
      {"200 an empty value reads 0", Captured(n, 200, "0"), {"people"}},
      {"201 differs from L", Captured(n, 201, "10"), {"9", "20", "21", "people"}},
      {"202 greater", Captured(n, 202, "10"), {"20", "21"}},
      {"203 less", Captured(n, 203, "10"), {"9", "people"}},
      {"204 L to H inclusive", Captured(n, 204, "10 20"), {"10", "20"}},
      {"204 any one separator character", Captured(n, 204, "10\u00A720"), {"10", "20"}},
      {"204 L alone: no upper bound", Captured(n, 204, "10"), {"10", "20", "21"}},
      {"205 never", Captured(n, 205, "10"), {}},
      {"300 later than 7 days ago", Captured(when, 300, "7"), {"20", "21"}},
      {"301 earlier than 7 days ago", Captured(when, 301, "7"), {"9"}},
      {"300 N beyond every integer: clamped, far in the past",
       Captured(when, 300, "9999999999999999999"), numbers},
      {"301 N negative: a day ahead", Captured(when, 301, "-1"), numbers},
      {"302 less than the value", Captured(when, 302, "2026-12-20 12:00"), {"9"}},
      {"303 greater than the value", Captured(when, 303, "2026-12-20 12:00"), {"20", "21"}},
      {"304 start to end", Captured(when, 304, "2026-12-20 12:00|2026-12-21 00:00"), {"10", "20"}},
      {"305 the same", Captured(when, 305, "2026-12-20 12:00|2026-12-21 00:00"), {"10", "20"}},
      {"304 needs 33 characters", Captured(when, 304, "2026-12-20 12:00|2026-12-21 00:0"), {}},
      {"306 never", Captured(when, 306, "x"), {}},
      {"9 with a result operator", Captured(n, 4, "10", 0, 9), {"9", "20", "21", "people"}},
  };
  for (auto c : cases) {
    Names kept = Kept(c.filter);
    // Sorting goes by text, which puts "10" before "9"; both sides are sorted in the same way, so
    // the rows may list the numbers in their natural order.
    std::sort(kept.begin(), kept.end());
    std::sort(c.kept.begin(), c.kept.end());
    EXPECT_EQ(kept, c.kept) << c.label;
  }
}

TEST_F(CapturedValuesTest, GroupOneThatTookNoPartIsOneEmptyValue) {
  // The pattern has to match first, which only people can do. The missing group then counts as one
  // empty value: it equals "" but contains no "A". In the last row the caseless option has no
  // effect on the filter's own pattern, whereas result operator 100 above does apply it to its
  // operand.
  const struct {
    const char* label;
    Filter filter;
    Names kept;
  } cases[] = {
      {"an optional group not taken", Captured("(zzz)?kMDItemAuthors", 4, ""), {"people"}},
      {"a pattern without groups", Captured("kMDItemAuthors", 4, ""), {"people"}},
      {"so nothing is found in it", Captured("(zzz)?kMDItemAuthors", 1, "A"), {}},
      {"kind 50 ignores the user's options", WithOptions(Captured("KMDITEMAUTHORS", 0, ""), 1), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kept(c.filter), c.kept) << c.label;
  }
}

// ---- Dates, item type ------------------------------------------------------------------

TEST_F(QueryFiltersTest, DateOperatorsToTheSecond) {
  const int64_t now = UtcSeconds(2026, 12, 23, 15, 0);
  // Fixes the time for the whole test, so the ages below can be checked to the second.
  mIndexer->mFilterClock = [now] { return now; };
  const int64_t t = UtcSeconds(2026, 6, 1, 10, 0);
  const auto with = [](Filter f, int32_t age, int64_t date, int64_t start = 0, int64_t end = 0) {
    f.FilterAge = age;
    f.FilterDate = date;
    f.FilterDateRangeStart = start;
    f.FilterDateRangeEnd = end;
    return f;
  };
  // One second on each side of an age of exactly 3600. The middle one is kept by operator 100 and
  // not by 101, so the two share the dates out without a gap or an overlap.
  const std::vector<int64_t> aroundAge = {now - 3601, now - 3600, now - 3599};
  // Both ends of the 86400 seconds from t: t and t + 86399 are inside for operator 104, t - 1 and
  // t + 86400 are outside.
  const std::vector<int64_t> aroundT = {t - 1, t, t + 1, t + 86399, t + 86400};
  // The range is half open: with start t and end t + 10 the date t + 9 is kept and t + 10 is not,
  // and an equal start and end keep nothing.
  const std::vector<int64_t> aroundRange = {t - 1, t, t + 9, t + 10};
  // With the age -5 the limit is now - (-5), five seconds ahead, so now + 4 fails and now + 5
  // passes. In the last row the end of the day would lie beyond the largest int64_t; had the sum
  // wrapped to a negative number or not, no ordinary date reaches such a start.
  const struct {
    const char* label;
    Filter filter;
    std::vector<int64_t> dates, kept;
  } cases[] = {
      {"100 at most FilterAge old",
       with(Date(100, 100), 3600, 0),
       aroundAge,
       {now - 3600, now - 3599}},
      {"101 older", with(Date(100, 101), 3600, 0), aroundAge, {now - 3601}},
      {"100 age -5: from 5 s ahead on",
       with(Date(100, 100), -5, 0),
       {now + 4, now + 5, now + 6},
       {now + 5, now + 6}},
      {"102 before FilterDate", with(Date(100, 102), 0, t), aroundT, {t - 1}},
      {"103 from FilterDate on",
       with(Date(100, 103), 0, t),
       aroundT,
       {t, t + 1, t + 86399, t + 86400}},
      {"104 the 86400 s from FilterDate",
       with(Date(100, 104), 0, t),
       aroundT,
       {t, t + 1, t + 86399}},
      {"105 start to end", with(Date(100, 105), 0, 0, t, t + 10), aroundRange, {t, t + 9}},
      {"105 an empty range", with(Date(100, 105), 0, 0, t, t), aroundRange, {}},
      {"kinds above 101 test the document date",
       with(Date(150, 104), 0, t),
       aroundT,
       {t, t + 1, t + 86399}},
      {"kind 201 too", with(Date(201, 102), 0, t), aroundT, {t - 1}},
      {"99 rejects", with(Date(100, 99), 0, t), aroundT, {}},
      {"114 rejects", with(Date(100, 114), 0, t), aroundT, {}},
      {"104 at the end of time saturates",
       with(Date(100, 104), 0, std::numeric_limits<int64_t>::max() - 10),
       aroundT,
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeptDates(c.filter, c.dates), c.kept) << c.label;
  }
}

TEST_F(QueryFiltersTest, DocumentDateAndCreationDate) {
  const int64_t t = UtcSeconds(2026, 6, 1);
  Filter on = Date(100, 104);
  on.FilterDate = t;
  // Same day and operator, but kind 101, so that only the date being read differs between the two
  // filters.
  Filter created = on;
  created.FilterKind = 101;
  // Both filters accept only dates from t up to a day later. In the second row the modification
  // date t + 5 is taken because the fourth date is 0; in the third the fourth date is a day too
  // early and is not replaced, although the modification date would fit.
  const struct {
    const char* label;
    int64_t modification, creation, fourth;
    bool byDocumentDate, byCreation;
  } cases[] = {
      {"the fourth date decides", t - 5, t - 5, t, true, false},
      {"a fourth date 0 takes the modification date", t + 5, t - 5, 0, true, false},
      {"a fourth date elsewhere", t, t, t - 86400, false, true},
  };
  for (const auto& c : cases) {
    Doc doc;
    doc.path = "/d";
    doc.modification = c.modification;
    doc.creation = c.creation;
    doc.fourth = c.fourth;
    EXPECT_EQ(Retains({on}, doc), c.byDocumentDate) << c.label;
    EXPECT_EQ(Retains({created}, doc), c.byCreation) << c.label;
  }
}

// Sums with the clock or the dates saturate rather than wrap.
TEST_F(QueryFiltersTest, DateSumsSaturate) {
  // Subtracting 3600 from a clock this close to the smallest value would overflow. The limit stops
  // at the smallest value instead, and both dates lie after it.
  mIndexer->mFilterClock = [] { return std::numeric_limits<int64_t>::min() + 10; };
  Filter recent = Date(100, 100);
  recent.FilterAge = 3600;  // nothing is older than the first second of time
  EXPECT_EQ(KeptDates(recent, {0, 1000}), (std::vector<int64_t>{0, 1000}));
  mIndexer->mFilterClock = [] { return std::numeric_limits<int64_t>::max() - 10; };
  recent.FilterAge = -3600;  // nothing is newer than the last second of time
  EXPECT_EQ(KeptDates(recent, {0, 1000}), (std::vector<int64_t>{}));
  // The same limit, now at the largest value, seen from the other side: operator 100 keeps
  // nothing, so 101 has to keep everything.
  Filter older = recent;
  older.FilterOperator = 101;
  EXPECT_EQ(KeptDates(older, {0, 1000}), (std::vector<int64_t>{0, 1000}));
}

// Local calendar ranges in a zone of fixed offset (UTC+3) with Monday as the first weekday.
TEST_F(QueryFiltersTest, CalendarRangesFromLocalMidnight) {
  // In this notation the sign counts the other way round: -3 means three hours ahead of UTC. The
  // zone has no clock changes, so each day has 24 hours.
  mEnvironment.Set("TZ", "<+03>-3");
  // Makes the C library read the changed TZ.
  tzset();
  // Local midnight comes three hours before midnight UTC, so the moment in UTC seconds is the
  // date's midnight minus 3 * kHour.
  const auto local = [](int year, int month, int day) {
    return UtcSeconds(year, month, day) - 3 * kHour;
  };
  // end is the first second that no longer belongs to the range. For operator 108 on Wednesday
  // 2026-12-23 the range goes back to Monday the 21st and ends at midnight before Monday the 28th;
  // the rows for Monday and Sunday expect the same week, so both of its edges are covered.
  const struct {
    const char* label;
    int64_t now;
    int32_t op;
    int64_t start, end;
  } cases[] = {
      // Wednesday 2026-12-23, 15:00 local.
      {"106 today", local(2026, 12, 23) + 15 * kHour, 106, local(2026, 12, 23),
       local(2026, 12, 24)},
      {"107 yesterday", local(2026, 12, 23) + 15 * kHour, 107, local(2026, 12, 22),
       local(2026, 12, 23)},
      {"108 this week", local(2026, 12, 23) + 15 * kHour, 108, local(2026, 12, 21),
       local(2026, 12, 28)},
      {"109 the week before", local(2026, 12, 23) + 15 * kHour, 109, local(2026, 12, 14),
       local(2026, 12, 21)},
      {"110 this month", local(2026, 12, 23) + 15 * kHour, 110, local(2026, 12, 1),
       local(2027, 1, 1)},
      {"111 last month", local(2026, 12, 23) + 15 * kHour, 111, local(2026, 11, 1),
       local(2026, 12, 1)},
      {"112 this year", local(2026, 12, 23) + 15 * kHour, 112, local(2026, 1, 1),
       local(2027, 1, 1)},
      {"113 last year", local(2026, 12, 23) + 15 * kHour, 113, local(2025, 1, 1),
       local(2026, 1, 1)},
      // Just after local midnight of Monday 2026-12-21 (still Sunday in UTC).
      {"106 today just after midnight", local(2026, 12, 21) + 1, 106, local(2026, 12, 21),
       local(2026, 12, 22)},
      {"108 this week on its first day", local(2026, 12, 21) + 1, 108, local(2026, 12, 21),
       local(2026, 12, 28)},
      {"109 the week before from a first day", local(2026, 12, 21) + 1, 109, local(2026, 12, 14),
       local(2026, 12, 21)},
      // Sunday 2026-12-27, the week's last day.
      {"108 this week on its last day", local(2026, 12, 27) + 86399, 108, local(2026, 12, 21),
       local(2026, 12, 28)},
      // Tuesday 2027-01-05: last month and last year go back over the year's end.
      {"107 yesterday", local(2027, 1, 1) + 60, 107, local(2026, 12, 31), local(2027, 1, 1)},
      {"111 last month in January", local(2027, 1, 5) + 60, 111, local(2026, 12, 1),
       local(2027, 1, 1)},
      {"113 last year in January", local(2027, 1, 5) + 60, 113, local(2026, 1, 1),
       local(2027, 1, 1)},
      {"110 a February of a leap year", local(2028, 2, 10), 110, local(2028, 2, 1),
       local(2028, 3, 1)},
  };
  for (const auto& c : cases) {
    mIndexer->mFilterClock = [now = c.now] { return now; };
    // Offers the last second before the range, its first, its last and the first after it; exactly
    // the two in the middle may stay.
    EXPECT_EQ(KeptDates(Date(100, c.op), {c.start - 1, c.start, c.end - 1, c.end}),
              (std::vector<int64_t>{c.start, c.end - 1}))
        << c.label;
  }
  // The zone belongs to the whole process, so it is taken back for the tests that follow, and
  // tzset has to run again for the C library to notice.
  mEnvironment.Unset("TZ");
  tzset();
}

// Europe/Zurich goes from UTC+1 to UTC+2 on 2026-03-29: that day has 23 hours.
TEST_F(QueryFiltersTest, ADayOfAClockChangeHasItsRealLength) {
  mEnvironment.Set("TZ", "Europe/Zurich");
  tzset();
  mIndexer->mFilterClock = [] { return UtcSeconds(2026, 3, 29, 10, 0); };
  // Midnight on the 29th is still at UTC+1, 23:00 UTC the day before, and the next midnight is
  // already at UTC+2, 22:00 UTC. That is 82800 seconds; adding a fixed 86400 to the start would
  // take in an hour of the next day.
  const int64_t start = UtcSeconds(2026, 3, 28, 23, 0), end = UtcSeconds(2026, 3, 29, 22, 0);
  EXPECT_EQ(KeptDates(Date(100, 106), {start - 1, start, end - 1, end}),
            (std::vector<int64_t>{start, end - 1}));
  // The day before has its full 24 hours: it begins at start - 86400 and ends just before start.
  EXPECT_EQ(KeptDates(Date(100, 107), {start - 86400, start - 86401, start - 1, start}),
            (std::vector<int64_t>{start - 86400, start - 1}));
  mEnvironment.Unset("TZ");
  tzset();
}

TEST_F(QueryFiltersTest, ItemTypeAndAnyItemType) {
  const struct {
    int32_t filterType, itemType;
    bool kept;
  } cases[] = {{3, 3, true}, {3, 4, false}, {-1, 4, true}, {-1, 0, true}, {0, -1, false}};
  // -1 means any type only on the filter's side: a document whose own type is -1 is not kept by a
  // filter for type 0.
  for (const auto& c : cases) {
    Filter filter = Date(200, 12345);  // the operator plays no part
    filter.FilterFileType = c.filterType;
    Doc doc;
    doc.path = "/d";
    doc.itemType = c.itemType;
    EXPECT_EQ(Retains({filter}, doc), c.kept) << c.filterType << " on " << c.itemType;
  }
}

// ---- Path restriction, the list result ------------------------------------------------

const std::vector<Filter> kNoFilters;

TEST_F(QueryFiltersTest, PathRestrictionIsABytePrefixAndCountsWhatItRejects) {
  // Two paths differ from the restriction only at its end: Reports2 is longer than Reports and
  // Report is shorter.
  Add({{"/data/Reports/a", {"x"}},
       {"/data/Reports2/b", {"x"}},
       {"/data/Notes/c", {"x"}},
       {"/data/Report", {"x"}},
       {"/other/d", {"x"}}});
  // A prefix without a final slash also lets the neighbour Reports2 through, since the bytes are
  // compared without regard to folder borders. Adding the slash, as below, limits it to the folder
  // itself.
  EXPECT_EQ(Kept(kNoFilters, false, "/data/Reports"),
            (Names{"/data/Reports/a", "/data/Reports2/b"}));
  EXPECT_EQ(mIndexer->mFiltering.filteredOutByPath, 3);
  EXPECT_EQ(Kept(kNoFilters, false, "/data/Reports/"), (Names{"/data/Reports/a"}));
  EXPECT_EQ(mIndexer->mFiltering.filteredOutByPath, 4);
  // Filters run only on what the restriction keeps.
  EXPECT_EQ(Kept({Text(1, 3, "b")}, true, "/data/"), (Names{"/data/Reports2/b"}));
  // Only /other/d is counted. The documents that the name filter rejected are not, so the counter
  // tells the restriction's work apart from that of the filters.
  EXPECT_EQ(mIndexer->mFiltering.filteredOutByPath, 1);
  EXPECT_EQ(Kept(kNoFilters), (Names{"/data/Reports/a", "/data/Reports2/b", "/data/Notes/c",
                                     "/data/Report", "/other/d"}));
  EXPECT_EQ(mIndexer->mFiltering.filteredOutByPath, 0);
}

TEST_F(QueryFiltersTest, TheListStopsAtTheFirstDecidingFilter) {
  // The document is named d, so yes passes and no fails. All three are of the same kind, so the
  // reordering leaves them in the order of the row.
  const Filter yes = Text(1, 3, "d");
  const Filter no = Text(1, 3, "e");
  const Filter reject = Text(1, 10, "d");
  // folds shows where the list stopped. {yes, no, yes} under "and" is decided by the second
  // filter, hence 2; {no, reject, yes} under "or" folds the first result and then leaves at the
  // reject, hence 1. A list without filters keeps the document with either operator.
  const struct {
    const char* label;
    std::vector<Filter> filters;
    bool orOperator, kept;
    int folds;
  } cases[] = {
      {"or: the first pass decides", {yes, yes, yes}, true, true, 1},
      {"or: a pass after two failures", {no, no, yes}, true, true, 3},
      {"or: all fail", {no, no, no}, true, false, 3},
      {"and: all pass", {yes, yes, yes}, false, true, 3},
      {"and: the first failure decides", {no, yes, yes}, false, false, 1},
      {"and: a failure in the middle", {yes, no, yes}, false, false, 2},
      {"no filter", {}, true, true, 0},
      {"no filter, and", {}, false, true, 0},
      {"or: a reject after a pass is never reached", {yes, reject}, true, true, 1},
      {"or: a reject rejects at once", {no, reject, yes}, true, false, 1},
      {"and: a reject rejects at once", {yes, reject, yes}, false, false, 1},
  };
  for (const auto& c : cases) {
    mIndexer->folds = 0;
    Doc doc;
    doc.path = "/x/d";
    EXPECT_EQ(Retains(c.filters, doc, c.orOperator), c.kept) << c.label;
    EXPECT_EQ(mIndexer->folds, c.folds) << c.label;
  }
}

TEST_F(QueryFiltersTest, CheapFiltersRunBeforeFieldFilters) {
  // The field filter would stop on its pattern; the name filter decides first.
  Add({{"/a/runaway", {std::string(30, 'x') + " y"}}});
  mIndexer->mFiltering.stoppedMatches = 0;
  // The pattern comes first in the request but is of a kind that runs late. The name filter
  // passes, which decides an "or" list, and the count of 0 below proves that the pattern was never
  // tried.
  EXPECT_EQ(Kept({Pattern(5, 4, "(x+x+)+y"), Text(1, 3, "runaway")}, true), (Names{"/a/runaway"}));
  EXPECT_EQ(mIndexer->mFiltering.stoppedMatches, 0);
}

// The engine hands a record that does not read over as none: it is filtered as an empty
// path with dates 0.
TEST_F(QueryFiltersTest, ADocumentWithoutRecordIsFilteredOnEmptyValues) {
  // Like Retains, but passes a null record of length 0 and sets the restriction and its counter as
  // well.
  const auto retains = [this](const std::vector<Filter>& filters, const std::string& restriction) {
    std::vector<Indexer::Query> kept;
    Indexer::CopyAndReorderFilters(filters, mIndexer->mFiltering.copy, {}, kept);
    mIndexer->mFiltering.orOperator = false;
    mIndexer->mFiltering.pathRestriction = restriction;
    mIndexer->mFiltering.filteredOutByPath = 0;
    mIndexer->StartFilteringDocData(mEngine.get());
    const bool retained = mIndexer->FilterDocData(mEngine.get(), 0, -1.0f, nullptr, 0);
    mIndexer->StopFilteringDocData(mEngine.get());
    return retained;
  };
  // Keeps dates before 1, which the date 0 of a missing record is.
  Filter before = Date(100, 102);
  before.FilterDate = 1;
  EXPECT_TRUE(retains({}, ""));
  EXPECT_TRUE(retains({Text(0, 3, "")}, ""));
  EXPECT_FALSE(retains({Text(1, 0, "a")}, ""));
  EXPECT_TRUE(retains({before}, ""));
  // The empty path does not begin with "/", so any restriction shuts such a document out, and it
  // is counted like any other.
  EXPECT_FALSE(retains({}, "/"));
  EXPECT_EQ(mIndexer->mFiltering.filteredOutByPath, 1);
}

}  // namespace
