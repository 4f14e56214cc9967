// The passes over a result list: the caller's document filter (FilterWithCallback) and
// the regular-expression words (FilterByRegExp), with their maximum, their counts, a
// pattern that backtracks without end and a stop asked by progress.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/engine/SearchTestSupport.h"

using namespace search_test;

namespace {

// Makes the input of a pass by hand, so that a test chooses the documents and their order without
// depending on a search. Ranks halve from one to the next (1, 0.5, 0.25), which gives the
// best-first order of a ranked search. A pass takes such a list, shortens it in place and reports
// how many documents it rejected and how many it left undecided or unexamined.
std::vector<Kestrun::SearchResult> Results(std::vector<int32_t> ids) {
  std::vector<Kestrun::SearchResult> results;
  float rank = 1.0f;
  for (int32_t id : ids) {
    results.push_back({id, rank});
    rank /= 2;
  }
  return results;
}

class SearchPassesTest : public SearchIndexFixture {
 protected:
  struct Outcome {
    std::vector<int32_t> ids;
    // Both start at -1, which no count can be, so a pass that fails to set one shows up.
    int32_t rejected = -1, lowRelevance = -1;
  };
  // Runs the pattern pass over exactly these ids. No search comes first, so documents that the
  // queries' index words would have excluded reach the pass as well.
  Outcome RegExp(const std::vector<int32_t>& ids, const std::vector<Kestrun::Query>& queries,
                 bool orOperator = false, int32_t maxCount = 0,
                 KestrunProgress* progress = nullptr) {
    Outcome outcome;
    std::vector<Kestrun::SearchResult> results = Results(ids);
    engine->FilterByRegExp(results, queries, orOperator, maxCount, outcome.rejected,
                           outcome.lowRelevance, progress);
    outcome.ids = IdsOf(results);
    return outcome;
  }
};

TEST_F(SearchPassesTest, RegExpWordsKeepRejectAndLeaveUndecided) {
  const std::vector<int32_t> all = ActiveIds();
  struct Case {
    const char* label;
    std::vector<Kestrun::Query> queries;
    bool orOperator;
    int32_t maxCount;
    std::vector<int32_t> ids;
    // Rejected documents were examined and failed. The low-relevance count takes the rest that are
    // not kept: those undecided and those after the maximum was reached.
    int32_t rejected, lowRelevance;
  };
  // In every case the kept, rejected and low-relevance documents add up to the nine of the input.
  // With a maximum of two, pattern "o" keeps 1 and 2 and then stops, so the other seven count as
  // low relevance and none as rejected.
  const Case cases[] = {
      {"a pattern", {Q({Pattern("l.zy")})}, false, 0, {1, 2}, 7, 0},
      {"case matters", {Q({Pattern("ANIMALS")})}, false, 0, {}, 9, 0},
      {"a negated pattern", {Q({Pattern("l.zy", true)})}, false, 0, {3, 4, 5, 6, 8, 9, 10}, 2, 0},
      {"in the title only",
       {Q({Pattern("^Animals$")}, Weights({Kestrun::kFieldTitle}))},
       false,
       0,
       {1},
       8,
       0},
      {"a field of weight 0 is not read",
       {Q({Pattern("Animals")}, Weights({0}))},
       false,
       0,
       {},
       9,
       0},
      {"two patterns, both must match",
       {Q({Pattern("brown"), Pattern("dog")})},
       false,
       0,
       {1, 2},
       7,
       0},
      {"two patterns no document holds both",
       {Q({Pattern("race"), Pattern("sleeps")})},
       false,
       0,
       {},
       9,
       0},
      {"or between patterns",
       {Q({Pattern("race"), Pattern("sleeps", false, Kestrun::kWordOr)})},
       false,
       0,
       {2, 3},
       7,
       0},
      {"queries joined by or",
       {Q({Pattern("race")}), Q({Pattern("sleeps")})},
       true,
       0,
       {2, 3},
       7,
       0},
      {"or with an index word: either holds",
       {Q({Pattern("sleeps"),
           [] {
             // An index word that is an alternative to a pattern has to be decided by the pass
             // itself: document 3 lacks "sleeps" and stays only because it holds "race".
             auto word = W("race");
             word.flags = Kestrun::kWordOr;
             return word;
           }()})},
       false,
       0,
       {2, 3},
       7,
       0},
      {"or between queries, one of index words only",
       {Q({Pattern("sleeps")}), Q({W("fox")})},
       true,
       0,
       {1, 2},
       7,
       0},
      {"at most two, the rest not examined", {Q({Pattern("o")})}, false, 2, {1, 2}, 0, 7},
      {"a pattern that backtracks without end is undecided",
       {Q({Pattern("(x+x+)+y")})},
       false,
       0,
       {},
       8,
       1},
      {"CJK text", {Q({Pattern("本語")})}, false, 0, {5}, 8, 0},
      {"no pattern keeps every document", {Q({W("fox")})}, false, 3, {1, 2, 3}, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = RegExp(all, c.queries, c.orOperator, c.maxCount);
    EXPECT_EQ(outcome.ids, c.ids);
    EXPECT_EQ(outcome.rejected, c.rejected);
    EXPECT_EQ(outcome.lowRelevance, c.lowRelevance);
    // Guards the backtracking case. Where no y follows a run of x, the ways to split the run
    // between the nested repeats double with each further x, so the pass has to give up on the
    // document instead of trying them all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST_F(SearchPassesTest, IllFormedTextsAndPatterns) {
  // A lone surrogate in a stored text: matched as U+FFFD, the rest of the text still found.
  std::u16string text = u"before ";
  text.push_back(char16_t(0xD800));
  text += u" after";
  // Only the first field has a text; the remaining pointers are null and their lengths 0. The
  // engine is called directly because the Add helper takes narrow strings, which cannot carry a
  // lone UTF-16 surrogate as such.
  const char16_t* texts[Kestrun::kFieldCount] = {text.data()};
  int32_t lengths[Kestrun::kFieldCount] = {int32_t(text.size())};
  const int32_t id = engine->AddDocument(texts, lengths, 1, Kestrun::kCompressionZstd, 100, -1,
                                         nullptr, nullptr, 0);
  EXPECT_EQ(RegExp({id}, {Q({Pattern("before \\x{fffd} after")})}).ids, (std::vector<int32_t>{id}));
  // A pattern that does not compile is the search's failure, not a silent miss.
  int32_t rejected = 0, low = 0;
  std::vector<Kestrun::SearchResult> results = Results({1});
  EXPECT_EQ(kestrun_test::KestWhat([&] {
              engine->FilterByRegExp(results, {Q({Pattern("(unclosed")})}, false, 0, rejected, low,
                                     nullptr);
            }),
            Kestrun::kKestSearchError);
}

// Runs the fixture with contents indexed but not stored: words are still found through the index,
// while a pass can read only the texts that are kept, such as titles.
class SearchPassesWithoutContents : public SearchPassesTest {
  bool StoreContents() const override { return false; }
};

TEST_F(SearchPassesWithoutContents, APatternOnContentsNotStoredIsUndecided) {
  // 1 has "lazy" only in its content, which is not stored; its title still decides "Animals".
  const Outcome lazy = RegExp({1, 4}, {Q({Pattern("lazy")})});
  EXPECT_EQ(lazy.ids, (std::vector<int32_t>{}));
  // Both documents count as undecided and neither as rejected, since the unread content might have
  // matched.
  EXPECT_EQ(lazy.lowRelevance, 2);
  EXPECT_EQ(RegExp({1, 4}, {Q({Pattern("Animals")})}).ids, (std::vector<int32_t>{1}));
}

TEST_F(SearchPassesWithoutContents, AnExactStringInContentsNotStoredKeepsItsDocument) {
  // The index found the words in order; only the text could tell more, and it is not kept.
  struct Case {
    const char* string;
    std::vector<int32_t> ids;
  };
  // A missing text works the other way here than for patterns: the document is kept. `Lazy Dog`
  // finds 1, although with stored contents the capitals rule it out. `ANIMALS` can still be
  // refused, because the word occurs only in the title, which can be read.
  const Case cases[] = {
      {"`lazy dog`", {1}},
      {"`Lazy Dog`", {1}},
      {"`Animals`", {1}},
      {"`ANIMALS`", {}},  // the title is stored and decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.string);
    Kestrun::Query query = Q({});
    bool error = true;
    Kestrun::ParseSearchString(KsUTF8ToUTF16(c.string), query.words, query.strings, error);
    EXPECT_EQ(Sorted(IdsOf(Search({query}))), c.ids);
  }
}

TEST_F(SearchPassesTest, ABacktrackingPassStopsWhenAsked) {
  // One such document may be given up quickly, but hundreds of them make the whole pass far longer
  // than the 300 ms after which progress asks it to stop.
  for (int i = 0; i < 400; ++i) kestrun_test::Add(*engine, {Backtracking()});
  std::vector<int32_t> ids;
  for (const auto& result : Search({Q({W(std::string(30, 'x'))})})) ids.push_back(result.id);
  // The 400 added here and one that the fixture already holds.
  ASSERT_EQ(ids.size(), 401u);
  TestProgress progress;
  const auto start = std::chrono::steady_clock::now();
  // Answers true for the first 300 ms and false from then on, so the stop arrives in the middle of
  // the pass and not at its first report.
  progress.answer = [&](KestrunProgress::ProgressAction action, float) {
    EXPECT_EQ(action, KestrunProgress::kFilteringByRegExp);
    return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300);
  };
  EXPECT_EQ(
      kestrun_test::KestWhat([&] { RegExp(ids, {Q({Pattern("(x+x+)+y")})}, false, 0, &progress); }),
      Kestrun::kKestSearchError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_GE(progress.calls, 2);
}

// Keeps the documents of even ids, and tells what it was given.
class EvenFilter : public KestrunDocDataFilter {
 public:
  int starts = 0, stops = 0;
  std::vector<std::pair<int32_t, std::string>> seen;
  void StartFilteringDocData(Kestrun*) override { ++starts; }
  bool FilterDocData(Kestrun*, int32_t id, float, const void* data, int32_t length) override {
    // Recorded before the decision, so the list also shows rejected documents and tells how many
    // were examined.
    seen.emplace_back(id, kestrun_test::PathOf(data, length));
    return id % 2 == 0;
  }
  void StopFilteringDocData(Kestrun*) override { ++stops; }
};

TEST_F(SearchPassesTest, FilterWithCallbackKeepsWhatTheFilterKeepsUpToTheMaximum) {
  struct Case {
    const char* label;
    int32_t maxCount;
    std::vector<int32_t> ids;
    int32_t rejected, lowRelevance, filtered;
  };
  // The ids arrive as 1, 2, 3, 4, 5, 6, 8, 9, 10. With a maximum of two, the filter sees 1, 2, 3
  // and 4, rejects 1 and 3, and is not asked again once 4 fills the maximum; the five left over
  // count as low relevance.
  const Case cases[] = {
      {"no maximum", 0, {2, 4, 6, 8, 10}, 4, 0, 9},
      {"at most two", 2, {2, 4}, 2, 5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EvenFilter filter;
    std::vector<Kestrun::SearchResult> results = Results(ActiveIds());
    int32_t rejected = -1, low = -1;
    TestProgress progress;
    engine->FilterWithCallback(results, &filter, c.maxCount, rejected, low, &progress);
    EXPECT_EQ(IdsOf(results), c.ids);
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(low, c.lowRelevance);
    EXPECT_EQ(filter.starts, 1);
    EXPECT_EQ(filter.stops, 1);
    // Has to end the test on a mismatch, because the next check reads the second entry.
    ASSERT_EQ(filter.seen.size(), size_t(c.filtered));
    EXPECT_EQ(filter.seen[1], (std::pair<int32_t, std::string>{2, "/d/2"})) << "its DocData";
    EXPECT_GE(progress.calls, 1);
    for (auto action : progress.actions) EXPECT_EQ(action, KestrunProgress::kFilteringWithCallback);
  }
  // A stop asked by progress ends the pass as "Kest" 14, and the filter is stopped all the same.
  EvenFilter filter;
  TestProgress no;
  no.answer = [](KestrunProgress::ProgressAction, float) { return false; };
  std::vector<Kestrun::SearchResult> results = Results(ActiveIds());
  int32_t rejected = 0, low = 0;
  EXPECT_EQ(kestrun_test::KestWhat(
                [&] { engine->FilterWithCallback(results, &filter, 0, rejected, low, &no); }),
            Kestrun::kKestSearchError);
  EXPECT_EQ(filter.starts, 1);
  // A filter may set up state when started, so its stop call must come even when the pass ends by
  // an error.
  EXPECT_EQ(filter.stops, 1);
  EXPECT_TRUE(results.empty()) << "no half-filtered list";
}

}  // namespace
