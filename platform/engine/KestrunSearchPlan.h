// The search's private plan of a query (KestrunSearch.cpp builds it, KestrunSearchPasses.cpp
// reads it): the query's words gathered into or-chains of items, the Xapian query of the
// candidates, and the evaluation of one document against a plan, which the search uses for
// exact strings and the regular-expression pass for its patterns. Also the clock that turns
// long work into progress calls and a stop into "Kest" 14.
//
// Threads: the calling thread of the engine call, under the engine's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/KestrunImpl.h"

namespace kestrun {

// The "when" of the query side's errors (the maintenance files use 20 to 26).
inline constexpr int32_t kWhenSearch = when::kSearch;
inline constexpr int32_t kWhenSearchPass = when::kSearchPass;

// A prefix word (word*) stands for at most this many of the index's words that begin with
// it, the most frequent ones: a one-letter prefix must not turn into a query of every word.
inline constexpr uint32_t kPrefixExpansionCap = 100;

// An exact-string word stands for at most this many spellings of the index (under ignore
// options: "été" under d is also "ete" and "eté").
inline constexpr size_t kExactCandidateCap = 100;

// One condition of a query.
struct PlanItem {
  enum Kind { kIndex, kMatchAll, kExact, kRegExp, kUnanchored };
  Kind kind = kIndex;
  bool negated = false;
  // kIndex: the condition itself; kExact: its candidates (the phrase of its words).
  Xapian::Query query;
  // kExact: its candidates in the content alone, which decide it there when the content
  // is not stored.
  Xapian::Query contentQuery;
  std::u16string text;  // kExact: the exact string; kRegExp: the pattern; kUnanchored: its text
  uint32_t ignoreMask = 0;
};

// Items joined by "or" (kWordOr); a query holds when each of its chains holds.
struct PlanChain {
  std::vector<PlanItem> items;
  // Only kIndex and kMatchAll items: the candidates' query decides it alone.
  bool indexOnly() const;
  bool has(PlanItem::Kind kind) const;
};

struct QueryPlan {
  std::vector<PlanChain> chains;
  std::vector<int32_t> fields;  // the fields of weight > 0
  Xapian::Query candidates;     // documents that may hold the query (obsolete ones excluded)
  bool ranked = false;          // some positive condition weighs the candidates
  bool has(PlanItem::Kind kind) const;
};

// Plans a query; weights missing from the list count 1.
QueryPlan PlanQuery(const Kestrun::Query& query, const Kestrun::Impl& impl);

// Three-valued truth: a pattern stopped by its limits, or a text that is not stored, leaves
// a condition undecided.
enum class Truth { kFalse, kTrue, kUnknown };

// Reports progress at least every kProgressInterval while work goes on, and throws "Kest"
// kKestSearchError when the callback answers false.
class SearchClock {
 public:
  static constexpr std::chrono::milliseconds kProgressInterval{50};
  SearchClock(KestrunProgress* progress, int32_t when) : mProgress(progress), mWhen(when) {}
  // Calls the callback when the interval has passed since the last call (or always).
  void Tick(KestrunProgress::ProgressAction action, float value, bool always = false);
  // Whether the next Tick would call the callback.
  bool Due() const;

 private:
  KestrunProgress* mProgress;
  int32_t mWhen;
  std::chrono::steady_clock::time_point mLast = std::chrono::steady_clock::now();
};

// Decides plans for one document at a time; index conditions of chains that need it are
// looked up as sets of documents, computed once per evaluator.
class PlanEvaluator {
 public:
  // The regular-expression matcher of one field's text (valid UTF-16: ill-formed units are
  // U+FFFD when a matcher is given). Null: patterns are not decided here (they count as
  // holding; their pass decides them).
  using PatternTest = std::function<Truth(const PlanItem& item, const std::u16string& text)>;
  // Lookups in the index report progress as action on clock.
  PlanEvaluator(const Kestrun::Impl& impl, const std::vector<QueryPlan>& plans, bool orOperator,
                SearchClock& clock, KestrunProgress::ProgressAction action, PatternTest patterns);
  // Whether any plan needs the evaluator at all (exact strings, or patterns when a matcher
  // is given). Evaluate assumes the document is among the candidates of every plan (of one
  // at least with "or"; it then checks each).
  bool Needed() const;
  Truth Evaluate(int32_t id);

 private:
  Truth QueryHolds(size_t plan, int32_t id, const std::vector<std::u16string>* texts);
  Truth ItemHolds(size_t plan, const PlanItem& item, int32_t id,
                  const std::vector<std::u16string>& texts);
  bool InSet(const Xapian::Query& query, int32_t id);

  const Kestrun::Impl& mImpl;
  const std::vector<QueryPlan>& mPlans;
  bool mOr;
  SearchClock& mClock;
  KestrunProgress::ProgressAction mAction;
  PatternTest mPatterns;
  std::map<std::string, std::vector<int32_t>> mSets;  // by serialised query
};

// The ids of the active documents that query matches, ascending; progress as action.
std::vector<int32_t> MatchingIds(Xapian::Database& db, const Xapian::Query& query,
                                 SearchClock& clock, KestrunProgress::ProgressAction action);

}  // namespace kestrun
