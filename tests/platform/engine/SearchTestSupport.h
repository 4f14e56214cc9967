// Fixtures of the search tests: hand-built query records (words with flags, field
// weights) and an index of documents whose fields are known, so that each query construct
// has exactly one expected set of documents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/engine/KestrunCoreTestSupport.h"

namespace search_test {

using kestrun_test::Fields;

inline Kestrun::SearchWord W(const std::string& text, uint32_t flags = 0,
                             int32_t firstDistance = -1, int32_t distance = -1) {
  Kestrun::SearchWord word;
  word.text = KsUTF8ToUTF16(text);
  word.flags = flags;
  word.firstDistance = firstDistance;
  word.distance = distance;
  return word;
}

inline Kestrun::SearchWord Pattern(const std::string& pattern, bool negated = false,
                                   uint32_t flags = 0) {
  Kestrun::SearchWord word;
  word.flags = flags;
  word.regExp = KsUTF8ToUTF16(pattern);
  word.negated = negated;
  return word;
}

// Weights 1 for every field, or 1 for the listed fields and 0 for the others.
inline std::vector<float> Weights(std::initializer_list<int32_t> fields = {}) {
  std::vector<float> weights(Kestrun::kFieldCount, fields.size() == 0 ? 1.0f : 0.0f);
  for (int32_t field : fields) weights[size_t(field)] = 1.0f;
  return weights;
}

inline Kestrun::Query Q(std::vector<Kestrun::SearchWord> words,
                        std::vector<float> weights = Weights()) {
  Kestrun::Query query;
  query.words = std::move(words);
  query.weights = std::move(weights);
  return query;
}

inline std::vector<int32_t> IdsOf(const std::vector<Kestrun::SearchResult>& results) {
  std::vector<int32_t> ids;
  for (const auto& result : results) ids.push_back(result.id);
  return ids;
}

inline std::vector<int32_t> Sorted(std::vector<int32_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Answers as told and counts its calls.
class TestProgress : public KestrunProgress {
 public:
  std::function<bool(ProgressAction, float)> answer = [](ProgressAction, float) { return true; };
  int calls = 0;
  std::vector<ProgressAction> actions;
  bool SearchProgress(ProgressAction action, float value) override {
    ++calls;
    actions.push_back(action);
    return answer(action, value);
  }
};

// The fixture index. Ids are given in order from 1; document 7 is removed (obsolete).
class SearchIndexFixture : public ::testing::Test {
 protected:
  kestrun_test::ScratchFolder scratch;
  kestrun_test::PathComparator comparator;
  std::unique_ptr<Kestrun> engine;

  // Fields: content, file name, parent folder, people, keywords, other, title, tags,
  // Spotlight attributes.
  static std::vector<Fields> Documents() {
    return {
        {"the quick brown fox jumps over the lazy dog", "fox", "", "", "", "", "Animals"},  // 1
        {"a lazy brown dog sleeps", "dog", "", "Alice Smith"},                              // 2
        {"quick thinking wins the race", "race", "", "", "sports"},                         // 3
        {"brown paper bag", "bag", "", "", "", "", "Quick notes"},                          // 4
        {"日本語のテキスト", "japan"},                                                      // 5
        {"words maintain maintenance mainly", "main"},                                      // 6
        {"fox of a removed document", "gone"},                                              // 7
        {"", "attributes", "", "", "", "", "", "", "kMDItemAuthors zed"},                   // 8
        {"", "people", "", "zed"},                                                          // 9
        {Backtracking(), "xs"},                                                             // 10
    };
  }

  // Thirty x's, then a y that is not right after them: `(x+x+)+y` tries every way of
  // cutting the x's before it fails (without any y, PCRE2 sees at once that none can match).
  static std::string Backtracking() { return std::string(30, 'x') + " y"; }

  void SetUp() override {
    kestrun_test::OpenOptions options;
    options.storeContents = StoreContents();
    engine = kestrun_test::OpenEngine(scratch.Path() + "/Search.ksindex", comparator, options);
    int32_t n = 0;
    for (const Fields& fields : Documents()) {
      ++n;
      ASSERT_EQ(kestrun_test::Add(*engine, fields, kestrun_test::Record("/d/" + std::to_string(n))),
                n);
    }
    ASSERT_TRUE(engine->RemoveDocument(7));
  }

  virtual bool StoreContents() const { return true; }

  std::vector<Kestrun::SearchResult> Search(const std::vector<Kestrun::Query>& queries,
                                            bool orOperator = false, bool* ranked = nullptr,
                                            KestrunProgress* progress = nullptr) {
    std::vector<Kestrun::SearchResult> results;
    bool isRanked = true, excerpts = true;
    TestProgress always;
    engine->SearchIndex(queries, orOperator, 1, 0, progress != nullptr ? progress : &always,
                        results, isRanked, excerpts);
    if (ranked != nullptr) *ranked = isRanked;
    return results;
  }

  static std::vector<int32_t> ActiveIds() { return {1, 2, 3, 4, 5, 6, 8, 9, 10}; }
};

}  // namespace search_test
