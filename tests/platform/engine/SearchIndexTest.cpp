// SearchIndex on a fixture index: which documents each construct of a query finds, how
// results are ranked or listed, and a stop asked by the progress callback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/engine/SearchTestSupport.h"

using namespace search_test;

namespace {

// Each test runs queries over the fixture's small index and compares the ids that come back with a
// hand-written list. Queries are built either from words carrying these flags or by the parser,
// whose output goes through the same search. Flags are bits and may be combined: kOr | kOpen
// begins a phrase that is an alternative to what precedes it, and kPrefix | kClose ends a phrase
// in a prefix. Documents added by a test get new ids, so the fixture's own ids stay as the tables
// give them.
constexpr uint32_t kPrefix = Kestrun::kWordPrefix;
constexpr uint32_t kNot = Kestrun::kWordNegated;
constexpr uint32_t kOpen = Kestrun::kWordOpensGroup;
constexpr uint32_t kClose = Kestrun::kWordClosesGroup;
constexpr uint32_t kOr = Kestrun::kWordOr;
// A negated phrase has this flag alone on its first word, in place of kNot and kOpen, and ends
// with a plain kClose.
constexpr uint32_t kNotOpen = Kestrun::kWordOpensNegatedGroup;
constexpr uint32_t kAll = Kestrun::kWordMatchAll;
constexpr uint32_t kSpotlight = Kestrun::kWordSpotlightOnly;

class SearchIndexTest : public SearchIndexFixture {};

TEST_F(SearchIndexTest, EachConstructFindsExactlyItsDocuments) {
  struct Case {
    const char* label;
    std::vector<Kestrun::Query> queries;
    bool orOperator;
    // Ranked results are sorted before they are compared with this list, unranked ones are not, so
    // the expected ids must be in ascending order for both.
    std::vector<int32_t> ids;  // ascending
    // False where some document can get in without an index word that scores it: match-all, only
    // negated words, only patterns. An alternative inside one query keeps the ranking (race or not
    // brown), while a second query of only a negated word, joined by or, makes the whole list
    // unranked.
    bool ranked;
  };
  // Nine ids, 1 to 10 without the removed 7. The cases for brown (1, 2, 4) and for not brown (3,
  // 5, 6, 8, 9, 10) add up to exactly this list.
  const std::vector<int32_t> all = ActiveIds();
  const Case cases[] = {
      {"a word, the removed document left out", {Q({W("fox")})}, false, {1}, true},
      {"a word in several documents", {Q({W("brown")})}, false, {1, 2, 4}, true},
      {"written with capitals", {Q({W("Brown")})}, false, {1, 2, 4}, true},
      {"a word in any field", {Q({W("quick")})}, false, {1, 3, 4}, true},
      {"the title alone", {Q({W("quick")}, Weights({Kestrun::kFieldTitle}))}, false, {4}, true},
      {"the content alone",
       {Q({W("animals")}, Weights({Kestrun::kFieldContent}))},
       false,
       {},
       true},
      {"two words", {Q({W("lazy"), W("brown")})}, false, {1, 2}, true},
      {"a phrase", {Q({W("lazy", kOpen), W("dog", kClose)})}, false, {1}, true},
      {"a phrase in the wrong order", {Q({W("dog", kOpen), W("lazy", kClose)})}, false, {}, true},
      {"a phrase of three",
       {Q({W("quick", kOpen), W("brown"), W("fox", kClose)})},
       false,
       {1},
       true},
      {"near, no word between, any order",
       {Q({W("dog", kOpen, 0), W("lazy", kClose, -1, 0)})},
       false,
       {1},
       true},
      {"near, at most one word between",
       {Q({W("dog", kOpen, 1), W("lazy", kClose, -1, 1)})},
       false,
       {1, 2},
       true},
      {"a negated word", {Q({W("brown"), W("dog", kNot)})}, false, {4}, true},
      {"a negated phrase",
       {Q({W("brown"), W("lazy", kNotOpen), W("dog", kClose)})},
       false,
       {2, 4},
       true},
      {"or", {Q({W("fox"), W("race", kOr)})}, false, {1, 3}, true},
      {"or binds before and", {Q({W("brown"), W("fox"), W("sleeps", kOr)})}, false, {1, 2}, true},
      {"or with a phrase",
       {Q({W("race"), W("lazy", kOr | kOpen), W("dog", kClose)})},
       false,
       {1, 3},
       true},
      {"or with a negated word: either holds",
       {Q({W("race"), W("brown", kOr | kNot)})},
       false,
       {3, 5, 6, 8, 9, 10},
       true},
      {"a prefix", {Q({W("maint", kPrefix)})}, false, {6}, true},
      {"a prefix in a phrase",
       {Q({W("words", kOpen), W("maint", kPrefix | kClose)})},
       false,
       {6},
       true},
      {"a word of CJK characters", {Q({W("日本語")})}, false, {5}, true},
      {"CJK characters not in that order", {Q({W("語本日")})}, false, {}, true},
      {"a word of no letters finds nothing", {Q({W("!!")})}, false, {}, true},
      {"the Spotlight word in its field only", {Q({W("zed", kSpotlight)})}, false, {8}, true},
      {"the same word in every field", {Q({W("zed")})}, false, {8, 9}, true},
      {"match-all", {Q({W("doesnotmatter", kAll)})}, false, all, false},
      {"only a negated word", {Q({W("brown", kNot)})}, false, {3, 5, 6, 8, 9, 10}, false},
      {"only a pattern", {Q({Pattern("fox")})}, false, all, false},
      {"only an unanchored exact string",
       {Q({[] {
         // Such a word has no text to look up in the index, so the search cannot narrow the list
         // by it and has to give every document, unranked.
         Kestrun::SearchWord word;
         word.unanchoredExactString = u"ox";
         return word;
       }()})},
       false,
       all,
       false},
      {"a word and a pattern: the word decides",
       {Q({W("lazy"), Pattern("zzz")})},
       false,
       {1, 2},
       true},
      {"queries joined by and", {Q({W("brown")}), Q({W("lazy")})}, false, {1, 2}, true},
      {"queries joined by or", {Q({W("fox")}), Q({W("race")})}, true, {1, 3}, true},
      {"or with a query of any document",
       {Q({W("fox")}), Q({W("brown", kNot)})},
       true,
       {1, 3, 5, 6, 8, 9, 10},
       false},
      {"a query without words is left out", {Q({W("fox")}), Q({})}, false, {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts as the opposite of the expected value, so a search that leaves the flag unset fails
    // the case.
    bool ranked = !c.ranked;
    const std::vector<Kestrun::SearchResult> results = Search(c.queries, c.orOperator, &ranked);
    EXPECT_EQ(ranked, c.ranked);
    if (ranked) {
      EXPECT_EQ(Sorted(IdsOf(results)), c.ids);
      for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_GE(results[i].rank, 0.0f);
        EXPECT_LE(results[i].rank, 1.0f);
        if (i == 0) {
          // Ranks are relative to the best result of the same search, which is 1 whatever its
          // score. An empty result list is valid here and skips these checks.
          EXPECT_FLOAT_EQ(results[i].rank, 1.0f) << "the best is 1";
        } else {
          // Equal ranks may follow each other; only a rise is wrong.
          EXPECT_LE(results[i].rank, results[i - 1].rank) << "best first";
        }
      }
    } else {
      // Compared without sorting, because the order is part of what an unranked search promises.
      EXPECT_EQ(IdsOf(results), c.ids) << "unranked lists are in id order";
      // -1 lies outside the range 0 to 1 of real ranks, so a caller can tell that a result has
      // none.
      for (const auto& result : results) EXPECT_EQ(result.rank, -1.0f);
    }
  }
}

TEST_F(SearchIndexTest, ParsedSearchStringsFindTheirDocuments) {
  // The parser's records as they come, through the search and the pattern pass.
  struct Case {
    const char* string;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"lazy dog", {1, 2}},
      {"\"lazy dog\"", {1}},
      {"\"dog lazy\"~1", {1, 2}},
      {"brown -dog", {4}},
      {"brown NOT \"lazy dog\"", {2, 4}},
      {"fox OR race", {1, 3}},
      {"brown fox | sleeps", {1, 2}},
      {"maint*", {6}},
      {"/l.zy/", {1, 2}},
      {"brown -/sleeps/", {1, 4}},
      {"`lazy dog`", {1}},
      {"日本語", {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.string);
    Kestrun::Query query = Q({});
    bool error = true;
    Kestrun::ParseSearchString(KsUTF8ToUTF16(c.string), query.words, query.strings, error);
    ASSERT_FALSE(error);
    std::vector<Kestrun::SearchResult> results = Search({query});
    int32_t rejected = 0, low = 0;
    // Patterns are not decided by the search: for /l.zy/ it lists all documents, and for brown
    // -/sleeps/ it gives 1, 2 and 4. This pass cuts those to 1, 2 and to 1, 4. The 0 sets no
    // maximum, and a query without patterns goes through unchanged.
    engine->FilterByRegExp(results, {query}, false, 0, rejected, low, nullptr);
    EXPECT_EQ(Sorted(IdsOf(results)), c.ids);
  }
}

TEST_F(SearchIndexTest, ExactStringsAreCheckedAgainstTheStoredTexts) {
  const int32_t summer = kestrun_test::Add(*engine, {"Un été à Paris", "summer"});
  struct Case {
    const char* string;
    std::vector<float> weights;
    std::vector<int32_t> ids;
  };
  const std::vector<float> all = Weights();
  // The parser lower-cases the words but keeps the exact text in the query's strings, so `Lazy
  // Dog` and `lazy dog` look up the same words and only the stored text tells them apart. {c}
  // ignores case and {d} ignores accents. `{d}row` finds nothing although "brown" contains those
  // letters, as an exact string has to begin at a word.
  const Case cases[] = {
      {"`lazy dog`", all, {1}},
      {"`Lazy Dog`", all, {}},
      {"`{c}Lazy Dog`", all, {1}},
      {"`{c}LAZY`", all, {1, 2}},
      {"`brown dog`", all, {2}},
      {"brown -`brown dog`", all, {1, 4}},
      {"`été à`", all, {summer}},
      {"`ete a`", all, {}},
      {"`{d}ete a`", all, {summer}},
      {"`{d}row`", all, {}},
      {"`Quick notes`", all, {4}},
      {"`Quick notes`", Weights({Kestrun::kFieldContent}), {}},
      {"race OR `lazy dog`", all, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.string);
    // The weights go in before parsing, which fills only the words and strings. They limit the
    // exact check too: `Quick notes` is in the title of 4 and is not found with the content alone.
    Kestrun::Query query = Q({}, c.weights);
    bool error = true;
    Kestrun::ParseSearchString(KsUTF8ToUTF16(c.string), query.words, query.strings, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(Sorted(IdsOf(Search({query}))), c.ids);
  }
}

TEST_F(SearchIndexTest, FieldWeightsOrderTheResults) {
  // "quick" is in the content of 1 and 3 and in the title of 4.
  std::vector<float> titleHeavy = Weights();
  titleHeavy[Kestrun::kFieldTitle] = 8.0f;
  EXPECT_EQ(IdsOf(Search({Q({W("quick")}, titleHeavy)})).front(), 4);
  std::vector<float> contentHeavy = Weights();
  contentHeavy[Kestrun::kFieldContent] = 8.0f;
  contentHeavy[Kestrun::kFieldTitle] = 0.5f;
  // Documents 1 and 3 both have the word in their content, so either may lead; the test only asks
  // that the title of 4 no longer does.
  EXPECT_NE(IdsOf(Search({Q({W("quick")}, contentHeavy)})).front(), 4);
}

TEST_F(SearchIndexTest, APrefixStandsForItsMostFrequentWordsOnly) {
  // 120 words beginning with "cap" in two documents each, and a rarer one in a third.
  std::string many;
  // Counting from 1000 gives 120 distinct words of equal length, cap1000 to cap1119.
  for (int i = 0; i < 120; ++i) many += "cap" + std::to_string(1000 + i) + " ";
  const int32_t a = kestrun_test::Add(*engine, {many});
  const int32_t b = kestrun_test::Add(*engine, {many});
  const int32_t rare = kestrun_test::Add(*engine, {"capzzz"});
  // The prefix has 121 candidates: 120 words held by two documents each, and capzzz held by one.
  // The rarest is dropped first when the number of words is limited, so its document is missing.
  EXPECT_EQ(Sorted(IdsOf(Search({Q({W("cap", kPrefix)})}))), (std::vector<int32_t>{a, b}));
  // Only one word begins with "capz", so it is within the limit. This shows that the document was
  // indexed and that the limit alone kept it out above.
  EXPECT_EQ(IdsOf(Search({Q({W("capz", kPrefix)})})), (std::vector<int32_t>{rare}));
}

TEST_F(SearchIndexTest, ExcerptsNeedStoredContents) {
  std::vector<Kestrun::SearchResult> results;
  bool ranked = false, excerpts = false;
  engine->SearchIndex({Q({W("fox")})}, false, 1, 0, nullptr, results, ranked, excerpts);
  EXPECT_TRUE(excerpts);
  kestrun_test::OpenOptions options;
  options.storeContents = false;
  auto bare = kestrun_test::OpenEngine(scratch.Path() + "/Bare.ksindex", comparator, options);
  kestrun_test::Add(*bare, {"fox"});
  // The list still holds the result of the first search. Exactly one id is expected afterwards, so
  // a search must replace what the list holds and not append to it.
  bare->SearchIndex({Q({W("fox")})}, false, 1, 0, nullptr, results, ranked, excerpts);
  EXPECT_FALSE(excerpts);
  EXPECT_EQ(IdsOf(results), (std::vector<int32_t>{1}));
}

TEST_F(SearchIndexTest, AStopAskedByProgressEndsTheSearchAsKest14) {
  // Many matching documents keep the match busy long enough for a second progress report to fall
  // inside it.
  for (int i = 0; i < 3000; ++i) kestrun_test::Add(*engine, {"filler words " + std::to_string(i)});
  struct Case {
    const char* label;
    bool slowFirstAnswer;  // makes the next report due while Xapian still matches
    KestrunProgress::ProgressAction stoppedAt;
  };
  const Case cases[] = {
      {"at the start", false, KestrunProgress::kSearching},
      {"inside the match", true, KestrunProgress::kSearching},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestProgress progress;
    // The call count already includes the current call. In the first case call 1 answers false and
    // ends the search; in the second, call 1 sleeps and answers true, and call 2, made during the
    // match, answers false.
    progress.answer = [&](KestrunProgress::ProgressAction, float) {
      if (c.slowFirstAnswer && progress.calls == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return true;
      }
      return false;
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<Kestrun::SearchResult> results;
    bool ranked = true, excerpts = true;
    EXPECT_EQ(kestrun_test::KestWhat([&] {
                engine->SearchIndex({Q({W("filler")})}, false, 1, 0, &progress, results, ranked,
                                    excerpts);
              }),
              Kestrun::kKestSearchError);
    // A stopped search hands back no partial list, so a caller cannot take the matches found so
    // far for the full result.
    EXPECT_TRUE(results.empty());
    ASSERT_EQ(progress.calls, c.slowFirstAnswer ? 2 : 1) << "no call after the false answer";
    EXPECT_EQ(progress.actions.back(), c.stoppedAt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // Answering true, the same search ends with its documents.
  TestProgress yes;
  // Checks that reporting by itself loses no document: the count is exactly the 3000 added above.
  EXPECT_EQ(Search({Q({W("filler")})}, false, nullptr, &yes).size(), 3000u);
  EXPECT_GE(yes.calls, 1);
}

}  // namespace
