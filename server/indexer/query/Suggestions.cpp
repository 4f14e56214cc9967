// Word and query suggestions for a search client: "GetPartialWordSuggestions" proposes index
// words that complete or resemble what the user is typing, "GetQuerySuggestion" a
// better-written word for a word of the query that the index lacks.
//
// Both run on the indexer thread, which also serves every other client and the indexing, so
// the asks are capped before they reach the engine (Indexer.h, kMaxSuggestion*): a client
// asking for two billion suggestions at an edit distance of a thousand is answered at the
// caps, at once.
//
// Threads: the indexer thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "indexer/query/QueryProtocol.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace Q = KestrunQueryProtocol;

// Queries whose Fields is exactly this search the Spotlight attributes alone: they hold no
// words a user misspells.
constexpr int32_t kSpotlightFieldsOnly = 1 << Kestrun::kFieldSpotlightAttributes;

constexpr double kLargestRankFactor = 1e30;

int32_t CappedDistance(int32_t distance) {
  return std::clamp(distance, 0, Indexer::kMaxSuggestionEditDistance);
}

// The engine ranks by frequency / (1 + factor x distance): an infinite factor would give the
// exact word (distance 0) an undefined score, which no sort can place, so the largest
// factor taken is one that still ranks by distance first; an undefined or negative factor
// means none.
float SaneRankFactor(double factor) {
  if (std::isnan(factor) || factor < 0) return 0.0f;
  return float(std::min(factor, kLargestRankFactor));
}

// A new reply root holding a reply element of that name with the tag.
XMLTree NewReply(const char* name, int32_t tag, mxml_node_t*& reply) {
  XMLTree root(X::AddElement(nullptr, Q::queryResult));
  reply = X::AddElement(root.get(), name);
  X::AddInt(reply, Q::tag, tag);
  return root;
}

// What a failed engine call answers: the reply's tag and the error, so the client does not
// wait for a reply that never comes.
XMLTree FailureReply(const char* name, int32_t tag, const HierarchicalException& failure) {
  mxml_node_t* reply = nullptr;
  XMLTree root = NewReply(name, tag, reply);
  X::AddInt(reply, Q::error, Q::searchErrorOther);
  X::AddString(reply, Q::errorDescription, failure.what());
  return root;
}

// Keeps the first `budget` words of the queries, in order, and drops the rest: each word the
// index lacks costs the engine one bounded scan of its terms.
void KeepFirstWords(std::vector<Kestrun::Query>& queries, int32_t budget) {
  size_t left = size_t(std::max(budget, 0));
  for (Kestrun::Query& query : queries) {
    if (query.words.size() > left) query.words.resize(left);
    left -= query.words.size();
  }
}

}  // namespace

bool Indexer::ServeSuggestionRequest(std::string_view request, mxml_node_t* element, int32_t tag,
                                     KestrunCommandReceiver* receiver, uint64_t serial) {
  // Absent fields: no word, not only beginnings, exact words, no rank factor, no suggestion.
  int32_t maxEditDistance = 0;
  double rankFactor = 0;
  X::GetConditionalInt(element, Q::suggestMaxEditDistance, maxEditDistance);
  X::GetConditionalFloat(element, Q::suggestDistanceRankFactor, rankFactor);
  if (request == Q::getPartialWordSuggestions) {
    std::string partialWord;
    bool startingWith = false;
    int32_t count = 0;
    X::GetConditionalString(element, Q::suggestPartialWord, partialWord);
    X::GetConditionalBool(element, Q::suggestWordsStartingWith, startingWith);
    X::GetConditionalInt(element, Q::suggestCount, count);
    GetPartialWordSuggestions(tag, partialWord, startingWith, maxEditDistance,
                              SaneRankFactor(rankFactor), count, receiver, serial);
    return true;
  }
  if (request == Q::getQuerySuggestion) {
    std::vector<Query> queries;
    GetQuery(element, queries);
    GetQuerySuggestion(tag, queries, maxEditDistance, SaneRankFactor(rankFactor), receiver, serial);
    return true;
  }
  return false;
}

void Indexer::GetPartialWordSuggestions(int32_t tag, const std::string& partialWord,
                                        bool startingWith, int32_t maxEditDistance,
                                        float distanceRankFactor, int32_t count,
                                        KestrunCommandReceiver* receiver, uint64_t serial) {
  XMLTree root;
  try {
    if (mEngine == nullptr) {
      throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestNotOpen, 0, 0,
                                  "no index open");
    }
    const std::u16string partial = KsUTF8ToUTF16(partialWord);
    std::vector<std::u16string> words;
    mEngine->SuggestWords(partial.data(), int32_t(partial.size()), startingWith,
                          CappedDistance(maxEditDistance), std::clamp(count, 0, kMaxSuggestions),
                          SaneRankFactor(distanceRankFactor), words);
    mxml_node_t* reply = nullptr;
    root = NewReply(Q::partialWordSuggestions, tag, reply);
    for (const std::u16string& word : words) X::AddString16(reply, Q::suggestion, word);
  } catch (...) {
    const HierarchicalException failure = CurrentHierarchicalException();
    LogException(failure, "GetPartialWordSuggestions");
    root = FailureReply(Q::partialWordSuggestions, tag, failure);
  }
  SendReply(receiver, std::move(root), serial);
}

void Indexer::GetQuerySuggestion(int32_t tag, const std::vector<Query>& queries,
                                 int32_t maxEditDistance, float distanceRankFactor,
                                 KestrunCommandReceiver* receiver, uint64_t serial) {
  XMLTree root;
  try {
    if (mEngine == nullptr) {
      throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestNotOpen, 0, 0,
                                  "no index open");
    }
    std::vector<Query> kept;
    for (const Query& query : queries) {
      if (query.Fields != kSpotlightFieldsOnly) kept.push_back(query);
    }
    std::vector<Kestrun::Query> engineQueries;
    int32_t error = 0;
    std::string logText;
    // A string that does not parse is no reason to withhold a suggestion for the others.
    BuildKSQuery(kept, engineQueries, error, logText);
    KeepFirstWords(engineQueries, kMaxSuggestionQueryWords);
    std::u16string badWord;
    std::u16string betterWord;
    const bool suggested =
        mEngine->SuggestQuery(engineQueries, CappedDistance(maxEditDistance), badWord, betterWord,
                              SaneRankFactor(distanceRankFactor));
    mxml_node_t* reply = nullptr;
    root = NewReply(Q::querySuggestion, tag, reply);
    if (suggested) {
      X::AddString16(reply, Q::suggestBadWord, badWord);
      X::AddString16(reply, Q::suggestBetterWord, betterWord);
    }
  } catch (...) {
    const HierarchicalException failure = CurrentHierarchicalException();
    LogException(failure, "GetQuerySuggestion");
    root = FailureReply(Q::querySuggestion, tag, failure);
  }
  SendReply(receiver, std::move(root), serial);
}
