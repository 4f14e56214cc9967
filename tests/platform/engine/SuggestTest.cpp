// Word suggestions: the bounded edit distance, words by beginning and by distance in
// frequency order, the scan cap, and the query suggestion.
#include <gtest/gtest.h>

#include "engine/KestrunImpl.h"
#include "engine/KestrunSuggest.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/TextConversion.h"

using namespace kestrun_test;

namespace {

// Widens each UTF-16 unit to one code point of its own, so a character outside the BMP would come
// out as two. That is why U+1F600 stands in b, which is a UTF-32 literal and skips this step,
// while a keeps to plain letters.
std::u32string Points(const std::string& utf8) {
  std::u32string points;
  for (char16_t unit : KsUTF8ToUTF16(utf8)) points.push_back(unit);  // BMP in these cases
  return points;
}

TEST(KestrunEditDistance, CountsEditsUpToTheBound) {
  struct Case {
    const char* a;
    std::u32string b;
    int32_t bound;
    // When set, a is measured against the nearest beginning of b and the rest of b costs nothing:
    // "porg" is one swap from "prog", so the "ramme" left of "programme" adds no edits.
    bool prefixOfB;
    // A result of bound + 1 says only that the bound was passed, not by how much: "xyz" against
    // "programme" with bound 1 gives 2.
    int32_t distance;
  };
  const Case cases[] = {
      {"", U"", 2, false, 0},
      {"abc", U"abc", 2, false, 0},
      {"abc", U"acb", 2, false, 1},  // neighbours swapped: one edit
      {"abc", U"abd", 2, false, 1},
      {"abc", U"ab", 2, false, 1},
      {"ab", U"abc", 2, false, 1},
      {"kitten", U"sitting", 5, false, 3},
      {"kitten", U"sitting", 2, false, 3},   // beyond the bound: bound + 1
      {"abc", U"abcdef", 1, false, 2},       // lengths alone tell
      {"ca", U"abc", 3, false, 3},           // a swapped pair is not edited again
      {"ab", U"a\U0001F600b", 2, false, 1},  // a code point, not its units
      {"abc", U"xyz", 100, false, 3},
      {"prog", U"programme", 1, true, 0},
      {"porg", U"programme", 1, true, 1},
      {"progx", U"prog", 1, true, 1},
      {"xyz", U"programme", 1, true, 2},
      {"", U"abc", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + (c.prefixOfB ? " prefix" : ""));
    EXPECT_EQ(kestrun::EditDistance(Points(c.a), c.b, c.bound, c.prefixOfB), c.distance);
  }
}

// The engine is declared last and so destroyed first, while the comparator and the folder that
// holds its index still exist.
class KestrunSuggest : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  PathComparator comparator;
  std::unique_ptr<Kestrun> engine;

  // Content words of frequency coal 5, cold 4, color 3, collar 2, colour 1, quick 1,
  // brown 1; "colors" only in a title.
  void SetUp() override {
    engine = OpenEngine(scratch.Path() + "/Main.ksindex", comparator);
    for (const Fields& fields :
         std::vector<Fields>{{"cold color coal"},
                             {"cold color coal"},
                             {"Cold color coal collar"},
                             {"cold coal collar colour"},
                             {"coal quick brown", "", "", "", "", "", "colors"}}) {
      ASSERT_GT(Add(*engine, fields), 0);
    }
    engine->CommitIndex(0);
  }

  std::vector<std::string> Suggest(const std::string& partial, bool startingWith,
                                   int32_t maxEditDistance, int32_t count, float factor) {
    const std::u16string typed = KsUTF8ToUTF16(partial);
    // Starts with an entry that no case expects, so the cases with an empty result also prove that
    // SuggestWords replaces the list instead of adding to it.
    std::vector<std::u16string> words = {u"stale"};
    engine->SuggestWords(typed.data(), int32_t(typed.size()), startingWith, maxEditDistance, count,
                         factor, words);
    std::vector<std::string> out;
    for (const std::u16string& word : words) out.push_back(KsUTF16ToUTF8(word));
    return out;
  }
};

using Words = std::vector<std::string>;

// With factor 0 the order is frequency, then distance, then the word itself. For "colur" both
// "colour" and "colors" occur once, but the first is one edit away and the second two. For "colr"
// both are two edits away, so "colors" comes first by spelling.
TEST_F(KestrunSuggest, WordsByBeginningOrDistanceMostFrequentFirst) {
  struct Case {
    const char* label;
    // Blanks around it and capitals make no difference. An empty one gives no words even with
    // startingWith set, although each word begins with the empty string.
    std::string partial;
    bool startingWith;
    int32_t maxEditDistance, count;
    // How strongly distance lowers a word's rank. For "colr", coal leads at factor 0 with its
    // frequency of 5 although it is two edits away; at factor 1 it falls behind cold.
    float factor;
    Words words;
  };
  const Case cases[] = {
      {"beginning, every field",
       "col",
       true,
       0,
       10,
       0.0f,
       {"cold", "color", "collar", "colors", "colour"}},
      {"beginning, the first two", "col", true, 0, 2, 0.0f, {"cold", "color"}},
      {"typed in capitals and blanks", " COL ", true, 0, 2, 0.0f, {"cold", "color"}},
      {"a beginning within one edit",
       "colo",
       true,
       1,
       10,
       0.0f,
       {"cold", "color", "collar", "colors", "colour"}},  // not coal: two edits from "colo"
      {"within one edit", "colr", false, 1, 10, 0.0f, {"cold", "color"}},
      {"within two edits",
       "colr",
       false,
       2,
       10,
       0.0f,
       {"coal", "cold", "color", "collar", "colors", "colour"}},
      // frequency / (1 + distance): cold 2, coal 1.67 (two edits), color 1.5
      {"distance weighs", "colr", false, 2, 3, 1.0f, {"cold", "coal", "color"}},
      {"equal frequency: the nearer first",
       "colur",
       false,
       2,
       10,
       0.0f,
       {"cold", "color", "collar", "colour", "colors"}},
      {"the word itself", "quick", false, 1, 10, 0.0f, {"quick"}},
      {"nothing near", "zebra", false, 2, 10, 0.0f, {}},
      {"no count", "col", true, 0, 0, 0.0f, {}},
      {"no partial word", "", true, 2, 10, 0.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Suggest(c.partial, c.startingWith, c.maxEditDistance, c.count, c.factor), c.words);
  }
}

// The cap counts the terms looked at, not the words found. By distance the scan starts at the
// first term, so a cap of 3 spends one look on brown and then finds coal and cold. By beginning it
// starts at the first term with "col", so a cap of 2 reaches cold and collar and never color,
// although color is more frequent than collar.
TEST_F(KestrunSuggest, TheScanStopsAtItsCap) {
  // Calls the scan directly on the database, because SuggestWords has no parameter for the cap.
  Xapian::Database& db = engine->Internals().Db();
  auto words = [&](const std::string& partial, bool startingWith, int32_t distance, int64_t cap) {
    Words out;
    // The mask has one bit for each field, here all set, so that terms of the title are within
    // reach as well as those of the content.
    for (const kestrun::Suggestion& s :
         kestrun::SuggestFromIndex(db, partial, startingWith, distance, 10, 0.0f,
                                   (1U << Kestrun::kFieldCount) - 1, cap)) {
      out.push_back(s.word);
    }
    return out;
  };
  // Content terms in order: brown coal cold collar color colour quick; then the title's.
  EXPECT_EQ(words("col", true, 0, 2), (Words{"cold", "collar"}));
  EXPECT_EQ(words("colr", false, 2, 3), (Words{"coal", "cold"}));
  // A cap of 0 means that no term is looked at, not that the scan is unlimited.
  EXPECT_EQ(words("colr", false, 2, 0), Words{});
  EXPECT_EQ(words("colors", false, 0, 7), Words{}) << "the title comes after the content";
  // The content has seven distinct terms, so the title's "colors" is the eighth and needs a cap of
  // 8.
  EXPECT_EQ(words("colors", false, 0, 8), Words{"colors"});
}

// Words are tried in order, across the queries too. A known word is passed over, and so is an
// unknown one without a neighbour: "zzzzzz" in the first query does not keep "qiuck" in the second
// from being mended.
TEST_F(KestrunSuggest, AQuerySuggestionMendsTheFirstUnknownWordThatHasANeighbour) {
  auto query = [](std::initializer_list<std::pair<const char*, uint32_t>> words,
                  std::vector<float> weights = {}) {
    Kestrun::Query q;
    for (const auto& [text, flags] : words) {
      Kestrun::SearchWord word;
      word.text = KsUTF8ToUTF16(text);
      word.flags = flags;
      q.words.push_back(word);
    }
    q.weights = std::move(weights);
    return q;
  };
  // Weight 1 at index 6, the title, whose one word is "colors". With these weights "cold" counts
  // as unknown although the content has it, and "colors" is three edits away: d becomes o, then r
  // and s are added.
  const std::vector<float> titleOnly = {0, 0, 0, 0, 0, 0, 1, 0, 0};
  struct Case {
    const char* label;
    std::vector<Kestrun::Query> queries;
    int32_t maxEditDistance;
    bool found;
    const char* bad;
    const char* better;
  };
  const Case cases[] = {
      {"a swapped pair", {query({{"quick", 0}, {"borwn", 0}})}, 2, true, "borwn", "brown"},
      {"every word known", {query({{"quick", 0}, {"brown", 0}})}, 2, false, "", ""},
      {"nothing near", {query({{"zzzzzz", 0}})}, 2, false, "", ""},
      {"the next unknown word",
       {query({{"zzzzzz", 0}}), query({{"qiuck", 0}})},
       2,
       true,
       "qiuck",
       "quick"},
      {"prefix words are not mended",
       {query({{"zzz", Kestrun::kWordPrefix}, {"borwn", 0}})},
       2,
       true,
       "borwn",
       "brown"},
      {"only the query's fields", {query({{"colr", 0}}, titleOnly)}, 2, true, "colr", "colors"},
      {"a word known in another field",
       {query({{"cold", 0}}, titleOnly)},
       3,
       true,
       "cold",
       "colors"},
      {"no edits allowed", {query({{"borwn", 0}})}, 0, false, "", ""},
      {"no queries", {}, 2, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both must be emptied when nothing is found, so they start with a text that would show if
    // they were left alone.
    std::u16string bad = u"stale", better = u"stale";
    EXPECT_EQ(engine->SuggestQuery(c.queries, c.maxEditDistance, bad, better, 0.0f), c.found);
    EXPECT_EQ(KsUTF16ToUTF8(bad), c.bad);
    EXPECT_EQ(KsUTF16ToUTF8(better), c.better);
  }
}

}  // namespace
