// Exact strings: the shared test (anchored on word boundaries or not, under ignore masks),
// the candidate terms of an exact string's word, and the unanchored exact-string pass on a
// real engine with stored texts (kept, rejected, negated, the or-operator, maxCount and
// low relevance, texts not stored, a stop asked by progress).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "platform/engine/KestrunCoreTestSupport.h"

using namespace kestrun_test;

namespace {

constexpr uint32_t c = Kestrun::kIgnoreCase;
constexpr uint32_t d = Kestrun::kIgnoreDiacritics;
constexpr uint32_t p = Kestrun::kIgnorePunctuation;
constexpr uint32_t b = Kestrun::kIgnoreBlankRuns;
constexpr uint32_t m = Kestrun::kIgnoreCompatibility;
constexpr uint32_t k = Kestrun::kIgnoreKanaWidth;

std::u16string U(const char* utf8) { return KsUTF8ToUTF16(utf8); }

TEST(ExactString, HoldsAnchoredOnlyWhereNoWordIsCut) {
  struct Case {
    const char* text;
    const char* exact;
    uint32_t mask;
    bool unanchored, anchored;  // expected
  };
  const Case cases[] = {
      {"the foobar is", "foo", 0, true, false},
      {"the foo bar", "foo", 0, true, true},
      {"foo", "foo", 0, true, true},
      {"(foo)", "foo", 0, true, true},
      {"barfoo foo", "foo", 0, true, true},      // a later occurrence on boundaries counts
      {"foo_bar x2foo", "foo", 0, true, false},  // '_' and digits belong to words
      {"quick brown fox", "k brown f", 0, true, false},
      {"quick brown fox", "brown", 0, true, true},
      {"Foo", "foo", 0, false, false},
      {"Foo", "foo", c, true, true},
      {"Éte-été", "ete", c | d, true, true},
      {"Étendre", "ete", c | d, true, false},
      // Canonically equal: a decomposed text holds a composed exact string, to its end.
      {"e\u0301te\u0301", "été", 0, true, true},
      {"cafe\u0301", "cafe", 0, false, false},
      {"cafe\u0301", "cafe", d, true, true},  // the mark belongs to the matched letter
      // Texts without blanks between words end a word at every character.
      {"東京都", "京", 0, true, true},
      {"ｶﾀｶﾅです", "かたかな", k, true, true},
      {"a  b", "a b", 0, false, false},
      {"a \t b", "a b", b, true, true},
      {"foo,bar", "foobar", p, true, true},
      {"foo bar", "foobar", p, false, false},
      {"ﬁle", "file", m, true, true},
      {"ﬁle", "file", 0, false, false},
      {"anything", "", 0, true, true},
      {"anything", "--", p, true, true},  // nothing left to look for
      {"", "a", 0, false, false},
  };
  for (const Case& test : cases) {
    const std::string label = std::string("\"") + test.exact + "\" in \"" + test.text + "\"";
    EXPECT_EQ(kestrun::ExactStringHolds(U(test.text), U(test.exact), test.mask, false),
              test.unanchored)
        << label << " unanchored";
    EXPECT_EQ(kestrun::ExactStringHolds(U(test.text), U(test.exact), test.mask, true),
              test.anchored)
        << label << " anchored";
  }
}

class ExactStringEngine : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  PathComparator comparator;
  std::unique_ptr<Kestrun> engine;
  std::vector<int32_t> ids;

  void OpenWith(bool storeContents) {
    OpenOptions options;
    options.storeContents = storeContents;
    engine = OpenEngine(scratch.Path() + "/Main.ksindex", comparator, options);
  }
  // Field 0 is the content, field 6 the title.
  int32_t AddDocument(const std::string& content, const std::string& title = "") {
    Fields fields(Kestrun::kFieldCount);
    fields[Kestrun::kFieldContent] = content;
    fields[Kestrun::kFieldTitle] = title;
    const int32_t id = Add(*engine, fields, Record("/doc" + std::to_string(ids.size() + 1)));
    ids.push_back(id);
    return id;
  }
};

TEST_F(ExactStringEngine, CandidateTermsAreTheTermsAWordMayStandForUnderTheMask) {
  OpenWith(true);
  AddDocument("ｶﾀｶﾅ カタカナ かたかな");
  AddDocument("l'été Été eté ete");
  AddDocument("ﬁle file");
  engine->CommitIndex(0);
  Xapian::Database& db = engine->Internals().Db();
  struct Case {
    const char* word;
    uint32_t mask;
    std::vector<std::string> expected;  // without the content prefix
  };
  const Case cases[] = {
      {"été", 0, {"été"}},
      {"été", c, {"été"}},  // terms are lower-cased already
      {"été", d, {"ete", "eté", "été"}},
      {"ete", d | c, {"ete", "eté", "été"}},
      {"ete", 0, {"ete"}},
      {"lété", p, {"l'été"}},
      {"lete", p | d, {"l'été"}},
      {"file", m, {"file", "ﬁle"}},
      {"ﬁle", m, {"file", "ﬁle"}},
      {"ﬁle", 0, {"ﬁle"}},
      {"か", k, {"か", "カ", "ｶ"}},
      {"カタ", k, {"かた", "カタ", "ｶﾀ"}},
      {"カタ", m, {"カタ", "ｶﾀ"}},
      {"zzz", d, {}},
      {"zzz", 0, {}},
  };
  for (const Case& test : cases) {
    std::vector<std::string> expected;
    expected.reserve(test.expected.size());
    for (const std::string& term : test.expected) expected.push_back("XC" + term);
    std::vector<std::string> got = kestrun::CandidateTerms(db, "XC", U(test.word), test.mask, 0);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << test.word << " under mask 0x" << std::hex << test.mask;
  }
  // The cap bounds the answer; the word's own term comes first.
  EXPECT_EQ(kestrun::CandidateTerms(db, "XC", u"ete", d, 1), std::vector<std::string>{"XCete"});
  EXPECT_EQ(kestrun::CandidateTerms(db, "XC", u"eté", d, 2).size(), 2U);
  // Another field's terms are apart.
  EXPECT_TRUE(kestrun::CandidateTerms(db, "XT", u"ete", d, 0).empty());
}

// One unanchored exact string of a query (or, with indexed, a word for the index alone).
struct Exact {
  const char* text;
  uint32_t mask = 0;
  bool negated = false;
  bool ored = false;  // joined to the word before by "or"
  bool indexed = false;
};

std::vector<float> AllFields() { return std::vector<float>(Kestrun::kFieldCount, 1.0f); }
std::vector<float> Only(int32_t field) {
  std::vector<float> weights(Kestrun::kFieldCount, 0.0f);
  weights[size_t(field)] = 1.0f;
  return weights;
}
std::vector<float> AllBut(int32_t field) {
  std::vector<float> weights = AllFields();
  weights[size_t(field)] = 0.0f;
  return weights;
}

Kestrun::Query Unanchored(const std::vector<Exact>& exacts,
                          std::vector<float> weights = AllFields()) {
  Kestrun::Query query;
  for (const Exact& exact : exacts) {
    Kestrun::SearchWord word;
    (exact.indexed ? word.text : word.unanchoredExactString) = U(exact.text);
    word.ignoreMask = exact.mask;
    word.negated = exact.negated;
    word.flags = exact.ored ? Kestrun::kWordOr : 0;
    query.words.push_back(word);
  }
  query.weights = std::move(weights);
  return query;
}

// A query of one indexed word, with no exact string for the pass.
Kestrun::Query Plain(const char* text) {
  Kestrun::Query query;
  Kestrun::SearchWord word;
  word.text = U(text);
  query.words.push_back(word);
  query.weights = AllFields();
  return query;
}

struct PassCase {
  const char* label;
  std::vector<Kestrun::Query> queries;
  bool orOperator;
  int32_t maxCount;
  std::vector<int32_t> order;     // 1-based document numbers given to the pass
  std::vector<int32_t> expected;  // document numbers kept, in order
  int32_t rejected, lowRelevance;
};

class ExactStringPass : public ExactStringEngine {
 protected:
  void AddFixture() {
    AddDocument("the quick brown fox");
    AddDocument("quick-brown dogs");
    AddDocument("nothing here", "Quick Brown");
    AddDocument("QUICK BROWN FOX");
    engine->CommitIndex(0);
  }

  // Runs each case and compares ids, ranks and counts.
  void Run(const std::vector<PassCase>& cases) {
    for (const PassCase& test : cases) {
      std::vector<Kestrun::SearchResult> results;
      for (size_t i = 0; i < test.order.size(); ++i) {
        const int32_t n = test.order[i];
        const int32_t id = n <= int32_t(ids.size()) ? ids[size_t(n - 1)] : 1000 + n;
        results.push_back({id, 1.0f - 0.1f * float(i)});
      }
      std::vector<std::pair<int32_t, float>> expected;
      for (int32_t n : test.expected) {
        for (size_t i = 0; i < test.order.size(); ++i) {
          if (test.order[i] == n) expected.emplace_back(results[i].id, results[i].rank);
        }
      }
      int32_t rejected = -1, lowRelevance = -1;
      engine->FilterByUnanchoredExactString(results, test.queries, test.orOperator, test.maxCount,
                                            rejected, lowRelevance, nullptr);
      std::vector<std::pair<int32_t, float>> got;
      got.reserve(results.size());
      for (const auto& result : results) got.emplace_back(result.id, result.rank);
      EXPECT_EQ(got, expected) << test.label;
      EXPECT_EQ(rejected, test.rejected) << test.label;
      EXPECT_EQ(lowRelevance, test.lowRelevance) << test.label;
    }
  }
};

TEST_F(ExactStringPass, KeepsTheDocumentsWhoseStoredTextsHoldTheExactStrings) {
  OpenWith(true);
  AddFixture();
  const std::vector<int32_t> all = {1, 2, 3, 4};
  Run({
      {"as written", {Unanchored({{"quick brown"}})}, false, 0, all, {1}, 3, 0},
      {"inside a word", {Unanchored({{"uick"}})}, false, 0, all, {1, 2, 3}, 1, 0},
      {"case folded", {Unanchored({{"quick brown", c}})}, false, 0, all, {1, 3, 4}, 1, 0},
      {"title left out",
       {Unanchored({{"quick brown", c}}, AllBut(Kestrun::kFieldTitle))},
       false,
       0,
       all,
       {1, 4},
       2,
       0},
      {"title only",
       {Unanchored({{"quick brown", c}}, Only(Kestrun::kFieldTitle))},
       false,
       0,
       all,
       {3},
       3,
       0},
      {"punctuation dropped", {Unanchored({{"quickbrown", p}})}, false, 0, all, {2}, 3, 0},
      {"negated", {Unanchored({{"quick brown", c, true}})}, false, 0, all, {2}, 3, 0},
      {"two in one query", {Unanchored({{"quick", c}, {"fox", c}})}, false, 0, all, {1, 4}, 2, 0},
      // Each word is compared under its own mask, though both read the same texts.
      {"two masks in one query", {Unanchored({{"quick", c}, {"QUICK"}})}, false, 0, all, {4}, 3, 0},
      // "or" inside a query binds first: (fox or dogs) and quick.
      {"or chain of exact strings",
       {Unanchored({{"dogs"}, {"nothing", 0, false, true}})},
       false,
       0,
       all,
       {2, 3},
       2,
       0},
      {"or chains joined by and",
       {Unanchored({{"fox", c}, {"dogs", 0, false, true}, {"quick", c}})},
       false,
       0,
       all,
       {1, 2, 4},
       1,
       0},
      {"negated in an or chain",
       {Unanchored({{"fox", c, true}, {"dogs", 0, false, true}})},
       false,
       0,
       all,
       {2, 3},
       2,
       0},
      // The indexed word may be what found the document: the chain is not the pass's.
      {"or chain with an indexed word",
       {Unanchored({{"dogs", 0, false, false, true}, {"nothing", 0, false, true}})},
       false,
       0,
       all,
       {1, 2, 3, 4},
       0,
       0},
      {"two queries, both needed",
       {Unanchored({{"quick", c}}), Unanchored({{"dogs"}})},
       false,
       0,
       all,
       {2},
       3,
       0},
      {"two queries, or",
       {Unanchored({{"dogs"}}), Unanchored({{"nothing"}})},
       true,
       0,
       all,
       {2, 3},
       2,
       0},
      {"or with a query the pass has nothing to check in",
       {Unanchored({{"dogs"}}), Plain("fox")},
       true,
       0,
       all,
       {1, 2, 3, 4},
       0,
       0},
      {"and with such a query", {Unanchored({{"dogs"}}), Plain("fox")}, false, 0, all, {2}, 3, 0},
      {"nothing to check", {Plain("fox")}, false, 0, all, {1, 2, 3, 4}, 0, 0},
      // The list's order is kept; beyond maxCount nothing is examined.
      {"maxCount after rejections", {Unanchored({{"fox", c}})}, false, 1, {2, 3, 1, 4}, {1}, 2, 1},
      {"maxCount reached at once",
       {Unanchored({{"quick", c}})},
       false,
       2,
       {4, 3, 2, 1},
       {4, 3},
       0,
       2},
      {"maxCount without checks", {Plain("fox")}, false, 3, all, {1, 2, 3}, 0, 1},
      // A document that cannot be read cannot be decided: left out, of low relevance.
      {"unknown document", {Unanchored({{"fox"}})}, false, 0, {7, 1, 2}, {1}, 1, 1},
  });
}

TEST_F(ExactStringPass, ContentsNotStoredLeaveTheContentUndecided) {
  OpenWith(false);
  AddFixture();
  const std::vector<int32_t> all = {1, 2, 3, 4};
  Run({
      // Document 3 is decided by its title; the others only have content.
      {"content undecided", {Unanchored({{"quick brown", c}})}, false, 0, all, {3}, 0, 3},
      {"content left out",
       {Unanchored({{"quick brown", c}}, AllBut(Kestrun::kFieldContent))},
       false,
       0,
       all,
       {3},
       3,
       0},
      {"negated", {Unanchored({{"quick brown", c, true}})}, false, 0, all, {}, 1, 3},
      {"or: one query decides",
       {Unanchored({{"fox"}}), Unanchored({{"Quick Brown"}})},
       true,
       0,
       all,
       {3},
       0,
       3},
      {"and: a failing query decides",
       {Unanchored({{"fox"}}), Unanchored({{"Quick Brown"}}, Only(Kestrun::kFieldTitle))},
       false,
       0,
       all,
       {},
       3,
       1},
  });
}

// Answers false from the given call on, and records what it was told.
class StoppingProgress : public KestrunProgress {
 public:
  explicit StoppingProgress(int stopAt) : mStopAt(stopAt) {}
  bool SearchProgress(ProgressAction action, float value) override {
    actions.push_back(action);
    values.push_back(value);
    return int(values.size()) < mStopAt;
  }
  std::vector<ProgressAction> actions;
  std::vector<float> values;

 private:
  int mStopAt;
};

TEST_F(ExactStringPass, ReportsProgressBetweenDocumentsAndStopsWhenAsked) {
  OpenWith(true);
  AddFixture();
  const std::vector<Kestrun::Query> queries = {Unanchored({{"fox", c}})};
  std::vector<Kestrun::SearchResult> original;
  original.reserve(ids.size());
  for (int32_t id : ids) original.push_back({id, -1.0f});

  StoppingProgress unstopped(1000);
  std::vector<Kestrun::SearchResult> results = original;
  int32_t rejected = 0, lowRelevance = 0;
  engine->FilterByUnanchoredExactString(results, queries, false, 0, rejected, lowRelevance,
                                        &unstopped);
  EXPECT_EQ(results.size(), 2U);
  ASSERT_EQ(unstopped.values.size(), original.size());
  for (size_t i = 0; i < unstopped.values.size(); ++i) {
    EXPECT_EQ(unstopped.actions[i], KestrunProgress::kFilteringByExactString);
    EXPECT_GE(unstopped.values[i], 0.0f);
    EXPECT_LT(unstopped.values[i], 1.0f);
    if (i > 0) {
      EXPECT_GT(unstopped.values[i], unstopped.values[i - 1]);
    }
  }

  StoppingProgress stopping(3);
  results = original;
  EXPECT_EQ(KestWhat([&] {
              engine->FilterByUnanchoredExactString(results, queries, false, 0, rejected,
                                                    lowRelevance, &stopping);
            }),
            Kestrun::kKestSearchError);
  EXPECT_EQ(stopping.values.size(), 3U);       // no document examined after the stop
  ASSERT_EQ(results.size(), original.size());  // a stopped pass leaves the list as it was
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].id, original[i].id);
}

}  // namespace
