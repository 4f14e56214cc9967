// Kestrun::SearchIndex: engine queries (words with flags, field weights) turned into one
// Xapian query, run with progress, ranked or listed in id order; exact strings checked
// against the stored texts. Also the query plan and its evaluation that the passes share
// (KestrunSearchPlan.h). Rules and numbers: docs/engine.md, "Search".
//
// Threads: the calling thread, under the engine's lock; callbacks run on it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "engine/KestrunSearchPlan.h"
#include "engine/KestrunWords.h"
#include "runtime/TextConversion.h"

namespace {

using kestrun::PlanChain;
using kestrun::PlanItem;
using kestrun::QueryPlan;
using kestrun::Truth;

// Every document, weighing nothing: the base of negations and of unranked lists.
Xapian::Query AllDocuments() {
  return Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, Xapian::Query::MatchAll, 0.0);
}

// The terms indexing makes of a word, in text order: a word that cuts into several terms
// (CJK) is the phrase of them.
std::vector<std::string> OrderedTerms(const std::u16string& text, int32_t maxWordLength) {
  std::vector<std::string> terms;
  for (const std::u16string& word : kestrun::WordsInOrder(text, maxWordLength)) {
    terms.push_back(KsUTF16ToUTF8(word));
  }
  return terms;
}

// A prefix word stands for the most frequent words it begins, counted over the whole
// index: OP_WILDCARD would pick them in each shard on its own. Alone it is their synonym
// (weighted as one word, as OP_WILDCARD weighs); inside a phrase, which takes only terms
// or ors of terms, their or.
Xapian::Query ExpandPrefix(Xapian::Database& db, const std::string& prefixed,
                           Xapian::Query::op combine) {
  std::vector<std::pair<Xapian::doccount, std::string>> words;
  for (auto it = db.allterms_begin(prefixed); it != db.allterms_end(prefixed); ++it) {
    words.emplace_back(it.get_termfreq(), *it);
  }
  if (words.size() > kestrun::kPrefixExpansionCap) {
    // Equally frequent words in byte order, so that the choice is the same every time.
    std::partial_sort(words.begin(), words.begin() + kestrun::kPrefixExpansionCap, words.end(),
                      [](const auto& a, const auto& b) {
                        return a.first != b.first ? a.first > b.first : a.second < b.second;
                      });
    words.resize(kestrun::kPrefixExpansionCap);
  }
  std::vector<Xapian::Query> terms;
  for (const auto& word : words) terms.emplace_back(word.second);
  return Xapian::Query(combine, terms.begin(), terms.end());
}

class PlanBuilder {
 public:
  PlanBuilder(const Kestrun::Query& query, const Kestrun::Impl& impl)
      : mQuery(query), mImpl(impl), mDb(impl.Db()) {
    for (int32_t field = 0; field < Kestrun::kFieldCount; ++field) {
      if (Weight(field) > 0) mPlan.fields.push_back(field);
    }
  }

  QueryPlan Build() {
    const std::vector<Kestrun::SearchWord>& words = mQuery.words;
    for (size_t i = 0; i < words.size();) {
      const Kestrun::SearchWord& word = words[i];
      const bool joined = (word.flags & Kestrun::kWordOr) != 0 && !mPlan.chains.empty();
      size_t end = i + 1;
      PlanItem item;
      if (!word.regExp.empty()) {
        item.kind = PlanItem::kRegExp;
        item.text = word.regExp;
        item.negated = word.negated || (word.flags & Kestrun::kWordNegated) != 0;
      } else if (!word.unanchoredExactString.empty() && word.text.empty()) {
        item.kind = PlanItem::kUnanchored;
        item.text = word.unanchoredExactString;
        item.negated = word.negated || (word.flags & Kestrun::kWordNegated) != 0;
      } else if ((word.flags & Kestrun::kWordMatchAll) != 0) {
        item.kind = PlanItem::kMatchAll;
        item.negated = (word.flags & Kestrun::kWordNegated) != 0;
      } else if ((word.flags & (Kestrun::kWordOpensGroup | Kestrun::kWordOpensNegatedGroup)) != 0 &&
                 (word.flags & Kestrun::kWordClosesGroup) == 0) {
        // A group runs to the word that closes it (an unclosed one to the end).
        while (end < words.size() && (words[end - 1].flags & Kestrun::kWordClosesGroup) == 0) {
          ++end;
        }
        item = GroupItem(i, end);
      } else {
        item = GroupItem(i, end);
        item.negated =
            (word.flags & (Kestrun::kWordNegated | Kestrun::kWordOpensNegatedGroup)) != 0;
      }
      if (joined) {
        mPlan.chains.back().items.push_back(std::move(item));
      } else {
        mPlan.chains.emplace_back();
        mPlan.chains.back().items.push_back(std::move(item));
      }
      i = end;
    }
    Conclude();
    return std::move(mPlan);
  }

 private:
  float Weight(int32_t field) const {
    return size_t(field) < mQuery.weights.size() ? mQuery.weights[size_t(field)] : 1.0f;
  }

  // The leaves a word gives a phrase in one field: its terms, a prefix word's last one
  // expanded.
  std::vector<Xapian::Query> Leaves(const Kestrun::SearchWord& word, const std::string& prefix) {
    std::vector<std::string> terms = OrderedTerms(word.text, mImpl.maxWordLength);
    std::vector<Xapian::Query> leaves;
    for (size_t t = 0; t < terms.size(); ++t) {
      if ((word.flags & Kestrun::kWordPrefix) != 0 && t + 1 == terms.size()) {
        leaves.push_back(ExpandPrefix(mDb, prefix + terms[t], Xapian::Query::OP_OR));
      } else {
        leaves.emplace_back(prefix + terms[t]);
      }
    }
    return leaves;
  }

  // One word alone in one field.
  Xapian::Query WordInField(const Kestrun::SearchWord& word, const std::string& prefix) {
    std::vector<std::string> terms = OrderedTerms(word.text, mImpl.maxWordLength);
    if (terms.empty()) return Xapian::Query();  // a word of no term matches nothing
    if (terms.size() == 1 && (word.flags & Kestrun::kWordPrefix) != 0) {
      return ExpandPrefix(mDb, prefix + terms[0], Xapian::Query::OP_SYNONYM);
    }
    if (terms.size() == 1) return Xapian::Query(prefix + terms[0]);
    std::vector<Xapian::Query> leaves = Leaves(word, prefix);
    return Xapian::Query(Xapian::Query::OP_PHRASE, leaves.begin(), leaves.end(),
                         Xapian::termcount(leaves.size()));
  }

  // An exact string's candidates in one field: the phrase of, for each of its words, the
  // terms that may stand for it under the mask (the word itself, and with d, p, m or k its
  // other spellings); none when a word has none.
  Xapian::Query ExactInField(size_t first, size_t end, const std::string& prefix,
                             uint32_t ignoreMask) {
    std::vector<Xapian::Query> leaves;
    for (size_t w = first; w < end; ++w) {
      for (const std::u16string& term :
           kestrun::WordsInOrder(mQuery.words[w].text, mImpl.maxWordLength)) {
        const std::vector<std::string> spellings =
            kestrun::CandidateTerms(mDb, prefix, term, ignoreMask, kestrun::kExactCandidateCap);
        if (spellings.empty()) return Xapian::Query();
        std::vector<Xapian::Query> alternatives(spellings.begin(), spellings.end());
        leaves.emplace_back(Xapian::Query::OP_OR, alternatives.begin(), alternatives.end());
      }
    }
    if (leaves.size() == 1) return leaves.front();
    return Xapian::Query(Xapian::Query::OP_PHRASE, leaves.begin(), leaves.end(),
                         Xapian::termcount(leaves.size()));
  }

  // Words first..end as one item: a single word, a phrase, or its words near each other
  // (the group's distance: at most that many other words between, in any order).
  PlanItem GroupItem(size_t first, size_t end) {
    const std::vector<Kestrun::SearchWord>& words = mQuery.words;
    const Kestrun::SearchWord& head = words[first];
    PlanItem item;
    item.kind = (head.flags & Kestrun::kWordExactString) != 0 ? PlanItem::kExact : PlanItem::kIndex;
    item.negated = (head.flags & Kestrun::kWordOpensNegatedGroup) != 0;
    item.ignoreMask = head.ignoreMask;
    if (item.kind == PlanItem::kExact) {
      // The k-th exact string's text as written is the parser's k-th string; a record
      // built by hand without it stands for its words.
      if (mExactStrings < mQuery.strings.size()) {
        item.text = mQuery.strings[mExactStrings];
      } else {
        for (size_t w = first; w < end; ++w) {
          if (w > first) item.text += u' ';
          item.text += words[w].text;
        }
      }
      ++mExactStrings;
    }
    int32_t distance = head.firstDistance >= 0 ? head.firstDistance : head.distance;
    std::vector<int32_t> fields = mPlan.fields;
    if ((head.flags & Kestrun::kWordSpotlightOnly) != 0)
      fields = {Kestrun::kFieldSpotlightAttributes};
    std::vector<Xapian::Query> perField;
    for (int32_t field : fields) {
      const std::string prefix = kestrun::kFieldPrefixes[field];
      Xapian::Query inField;
      if (item.kind == PlanItem::kExact) {
        inField = ExactInField(first, end, prefix, item.ignoreMask);
        if (inField.empty()) continue;
        if (field == Kestrun::kFieldContent) item.contentQuery = inField;
      } else if (end == first + 1) {
        inField = WordInField(head, prefix);
      } else {
        std::vector<Xapian::Query> leaves;
        for (size_t w = first; w < end; ++w) {
          std::vector<Xapian::Query> more = Leaves(words[w], prefix);
          leaves.insert(leaves.end(), more.begin(), more.end());
        }
        if (leaves.empty()) continue;
        const auto n = Xapian::termcount(leaves.size());
        inField = distance >= 0
                      ? Xapian::Query(Xapian::Query::OP_NEAR, leaves.begin(), leaves.end(),
                                      n + Xapian::termcount(distance))
                      : Xapian::Query(Xapian::Query::OP_PHRASE, leaves.begin(), leaves.end(), n);
      }
      const float weight = Weight(field) > 0 ? Weight(field) : 1.0f;
      perField.emplace_back(Xapian::Query::OP_SCALE_WEIGHT, inField, double(weight));
    }
    item.query = Xapian::Query(Xapian::Query::OP_OR, perField.begin(), perField.end());
    return item;
  }

  // The candidates' query: chains of one item go in as they are (negated ones excluded),
  // longer chains as the or of their items; items only the texts decide add no condition.
  void Conclude() {
    std::vector<Xapian::Query> positives, negatives;
    for (const PlanChain& chain : mPlan.chains) {
      if (chain.items.size() == 1) {
        const PlanItem& item = chain.items.front();
        if (item.kind == PlanItem::kIndex) {
          (item.negated ? negatives : positives).push_back(item.query);
        } else if (item.kind == PlanItem::kExact && !item.negated) {
          positives.push_back(item.query);
        } else if (item.kind == PlanItem::kMatchAll && item.negated) {
          negatives.push_back(Xapian::Query::MatchAll);
        }
        continue;
      }
      std::vector<Xapian::Query> alternatives;
      bool open = false;  // an item without an index condition: any document may hold it
      for (const PlanItem& item : chain.items) {
        if (item.kind == PlanItem::kIndex) {
          alternatives.push_back(
              item.negated ? Xapian::Query(Xapian::Query::OP_AND_NOT, AllDocuments(), item.query)
                           : item.query);
        } else if (item.kind == PlanItem::kExact && !item.negated) {
          alternatives.push_back(item.query);
        } else if (!(item.kind == PlanItem::kMatchAll && item.negated)) {
          open = true;
        }
      }
      if (!open) {
        positives.emplace_back(Xapian::Query::OP_OR, alternatives.begin(), alternatives.end());
      }
    }
    mPlan.ranked = !positives.empty();
    Xapian::Query base = positives.empty() ? AllDocuments()
                                           : Xapian::Query(Xapian::Query::OP_AND, positives.begin(),
                                                           positives.end());
    negatives.emplace_back(kestrun::kObsoleteTerm);
    mPlan.candidates =
        Xapian::Query(Xapian::Query::OP_AND_NOT, base,
                      Xapian::Query(Xapian::Query::OP_OR, negatives.begin(), negatives.end()));
  }

  const Kestrun::Query& mQuery;
  const Kestrun::Impl& mImpl;
  Xapian::Database& mDb;
  QueryPlan mPlan;
  size_t mExactStrings = 0;  // exact strings met so far
};

// Every ill-formed UTF-16 sequence (a lone surrogate) as U+FFFD: patterns match texts
// without PCRE2's UTF check, which needs them valid.
void MakeValidUTF16(std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      text[i] = 0xFFFD;
    }
  }
}

Truth Not(Truth a) {
  return a == Truth::kUnknown ? a : (a == Truth::kTrue ? Truth::kFalse : Truth::kTrue);
}
Truth And(Truth a, Truth b) {
  if (a == Truth::kFalse || b == Truth::kFalse) return Truth::kFalse;
  return a == Truth::kTrue && b == Truth::kTrue ? Truth::kTrue : Truth::kUnknown;
}
Truth Or(Truth a, Truth b) {
  if (a == Truth::kTrue || b == Truth::kTrue) return Truth::kTrue;
  return a == Truth::kFalse && b == Truth::kFalse ? Truth::kFalse : Truth::kUnknown;
}

// Calls the clock from inside the match, so that a stop ends it while Xapian still walks
// the posting lists.
class ClockDecider : public Xapian::MatchDecider {
 public:
  ClockDecider(kestrun::SearchClock& clock, KestrunProgress::ProgressAction action,
               Xapian::doccount total)
      : mClock(clock), mAction(action), mTotal(total) {}
  bool operator()(const Xapian::Document&) const override {
    if ((++mCalls & 63U) == 0 && mClock.Due()) {
      mClock.Tick(mAction,
                  std::min(1.0f, float(mCalls) / float(std::max<Xapian::doccount>(mTotal, 1))));
    }
    return true;
  }

 private:
  kestrun::SearchClock& mClock;
  KestrunProgress::ProgressAction mAction;
  Xapian::doccount mTotal;
  mutable uint64_t mCalls = 0;
};

}  // namespace

// ---------------------------------------------------------------- shared plan pieces

bool kestrun::PlanChain::indexOnly() const {
  return std::all_of(items.begin(), items.end(), [](const PlanItem& item) {
    return item.kind == PlanItem::kIndex || item.kind == PlanItem::kMatchAll;
  });
}

bool kestrun::PlanChain::has(PlanItem::Kind kind) const {
  return std::any_of(items.begin(), items.end(),
                     [kind](const PlanItem& item) { return item.kind == kind; });
}

bool kestrun::QueryPlan::has(PlanItem::Kind kind) const {
  return std::any_of(chains.begin(), chains.end(),
                     [kind](const PlanChain& chain) { return chain.has(kind); });
}

kestrun::QueryPlan kestrun::PlanQuery(const Kestrun::Query& query, const Kestrun::Impl& impl) {
  return PlanBuilder(query, impl).Build();
}

void kestrun::SearchClock::Tick(KestrunProgress::ProgressAction action, float value, bool always) {
  if (mProgress == nullptr || !(always || Due())) return;
  mLast = std::chrono::steady_clock::now();
  if (!mProgress->SearchProgress(action, value)) {
    Kestrun::Impl::Throw(Kestrun::kKestSearchError, mWhen, 0, "the search was stopped");
  }
}

bool kestrun::SearchClock::Due() const {
  return mProgress != nullptr && std::chrono::steady_clock::now() - mLast >= kProgressInterval;
}

std::vector<int32_t> kestrun::MatchingIds(Xapian::Database& db, const Xapian::Query& query,
                                          SearchClock& clock,
                                          KestrunProgress::ProgressAction action) {
  Xapian::Enquire enquire(db);
  enquire.set_query(
      Xapian::Query(Xapian::Query::OP_AND_NOT, query, Xapian::Query(kestrun::kObsoleteTerm)));
  enquire.set_weighting_scheme(Xapian::BoolWeight());
  enquire.set_docid_order(Xapian::Enquire::ASCENDING);
  const ClockDecider decider(clock, action, db.get_doccount());
  const Xapian::MSet mset = enquire.get_mset(0, db.get_doccount(), 0, nullptr, &decider);
  std::vector<int32_t> ids;
  for (auto it = mset.begin(); it != mset.end(); ++it) ids.push_back(int32_t(*it));
  std::sort(ids.begin(), ids.end());
  return ids;
}

kestrun::PlanEvaluator::PlanEvaluator(const Kestrun::Impl& impl,
                                      const std::vector<QueryPlan>& plans, bool orOperator,
                                      SearchClock& clock, KestrunProgress::ProgressAction action,
                                      PatternTest patterns)
    : mImpl(impl),
      mPlans(plans),
      mOr(orOperator),
      mClock(clock),
      mAction(action),
      mPatterns(std::move(patterns)) {}

bool kestrun::PlanEvaluator::Needed() const {
  return std::any_of(mPlans.begin(), mPlans.end(), [this](const QueryPlan& plan) {
    return plan.has(PlanItem::kExact) || (mPatterns && plan.has(PlanItem::kRegExp));
  });
}

bool kestrun::PlanEvaluator::InSet(const Xapian::Query& query, int32_t id) {
  const std::string key = query.serialise();
  auto found = mSets.find(key);
  if (found == mSets.end()) {
    found = mSets.emplace(key, MatchingIds(mImpl.Db(), query, mClock, mAction)).first;
  }
  return std::binary_search(found->second.begin(), found->second.end(), id);
}

kestrun::Truth kestrun::PlanEvaluator::Evaluate(int32_t id) {
  // Every field any plan reads, once: the content only when some plan weighs it.
  bool needsTexts = false, needsContent = false;
  for (const QueryPlan& plan : mPlans) {
    for (const PlanChain& chain : plan.chains) {
      if (chain.indexOnly()) continue;
      needsTexts = true;
      needsContent =
          needsContent || std::find(plan.fields.begin(), plan.fields.end(),
                                    int32_t(Kestrun::kFieldContent)) != plan.fields.end();
    }
  }
  std::vector<std::u16string> texts;
  bool readable = true;
  if (needsTexts) {
    try {
      texts = mImpl.ReadStoredFields(id, !needsContent);
    } catch (const HierarchicalException& e) {
      if (e.First().classCode != Kestrun::kKestClass ||
          (e.First().what != Kestrun::kKestCorruptRecord &&
           e.First().what != Kestrun::kKestNoSuchDocument)) {
        throw;
      }
      readable = false;  // a record that does not read leaves its text conditions undecided
    }
    if (mPatterns) {
      for (std::u16string& text : texts) MakeValidUTF16(text);
    }
  }
  Truth result = mOr ? Truth::kFalse : Truth::kTrue;
  for (size_t plan = 0; plan < mPlans.size(); ++plan) {
    const Truth holds = QueryHolds(plan, id, readable ? &texts : nullptr);
    result = mOr ? Or(result, holds) : And(result, holds);
    if (result == (mOr ? Truth::kTrue : Truth::kFalse)) break;
  }
  return result;
}

kestrun::Truth kestrun::PlanEvaluator::QueryHolds(size_t plan, int32_t id,
                                                  const std::vector<std::u16string>* texts) {
  const QueryPlan& query = mPlans[plan];
  // The results hold every query's candidates, unless any query sufficed.
  if (mOr && mPlans.size() > 1 && !InSet(query.candidates, id)) return Truth::kFalse;
  static const std::vector<std::u16string> kNoTexts;
  Truth holds = Truth::kTrue;
  for (const PlanChain& chain : query.chains) {
    if (chain.indexOnly()) continue;  // its candidates decided it
    Truth any = Truth::kFalse;
    for (const PlanItem& item : chain.items) {
      Truth one;
      if (item.kind == PlanItem::kIndex) {
        one = InSet(item.query, id) != item.negated ? Truth::kTrue : Truth::kFalse;
      } else if (item.kind == PlanItem::kMatchAll) {
        one = item.negated ? Truth::kFalse : Truth::kTrue;
      } else if (item.kind == PlanItem::kUnanchored ||
                 (item.kind == PlanItem::kRegExp && !mPatterns)) {
        one = Truth::kTrue;  // decided by its own pass
      } else {
        one = ItemHolds(plan, item, id, texts != nullptr ? *texts : kNoTexts);
        if (texts == nullptr) one = Truth::kUnknown;
      }
      any = Or(any, one);
      if (any == Truth::kTrue) break;
    }
    holds = And(holds, any);
    if (holds == Truth::kFalse) break;
  }
  return holds;
}

kestrun::Truth kestrun::PlanEvaluator::ItemHolds(size_t plan, const PlanItem& item, int32_t id,
                                                 const std::vector<std::u16string>& texts) {
  Truth found = Truth::kFalse;
  for (int32_t field : mPlans[plan].fields) {
    if (field == Kestrun::kFieldContent && !mImpl.storeContents) {
      // A content the index does not keep: only an exact string whose words are not
      // there is decided.
      const bool maybe = item.kind != PlanItem::kExact ||
                         (!item.contentQuery.empty() && InSet(item.contentQuery, id));
      found = Or(found, maybe ? Truth::kUnknown : Truth::kFalse);
      continue;
    }
    if (size_t(field) >= texts.size()) {
      found = Or(found, Truth::kUnknown);
      continue;
    }
    Truth one = Truth::kFalse;
    if (item.kind == PlanItem::kRegExp) {
      one = mPatterns(item, texts[size_t(field)]);
    } else {
      one = kestrun::ExactStringHolds(texts[size_t(field)], item.text, item.ignoreMask, true)
                ? Truth::kTrue
                : Truth::kFalse;
    }
    found = Or(found, one);
    if (found == Truth::kTrue) break;
  }
  return item.negated ? Not(found) : found;
}

// ---------------------------------------------------------------- SearchIndex

void Kestrun::SearchIndex(const std::vector<Query>& queries, bool orOperator, int32_t /*mode*/,
                          int32_t /*options*/, KestrunProgress* progress,
                          std::vector<SearchResult>& results, bool& ranked,
                          bool& excerptsAvailable) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(kestrun::kWhenSearch);
  results.clear();
  excerptsAvailable = mImpl->storeContents;
  ranked = true;
  try {
    Xapian::Database& db = mImpl->Db();
    kestrun::SearchClock clock(progress, kestrun::kWhenSearch);
    clock.Tick(KestrunProgress::kSearching, 0.0f, true);
    std::vector<QueryPlan> plans;
    for (const Query& query : queries) {
      if (!query.words.empty()) plans.push_back(kestrun::PlanQuery(query, *mImpl));
    }
    if (plans.empty()) return;
    std::vector<Xapian::Query> parts;
    bool anyRanked = false, allRanked = true;
    for (const QueryPlan& plan : plans) {
      parts.push_back(plan.candidates);
      anyRanked = anyRanked || plan.ranked;
      allRanked = allRanked && plan.ranked;
    }
    // With "or", one query that any document may hold leaves nothing to order by.
    ranked = orOperator ? allRanked : anyRanked;
    Xapian::Enquire enquire(db);
    enquire.set_query(Xapian::Query(orOperator ? Xapian::Query::OP_OR : Xapian::Query::OP_AND,
                                    parts.begin(), parts.end()));
    if (!ranked) {
      enquire.set_weighting_scheme(Xapian::BoolWeight());
      enquire.set_docid_order(Xapian::Enquire::ASCENDING);
    }
    const Xapian::doccount total = db.get_doccount();
    ClockDecider decider(clock, KestrunProgress::kSearching, total);
    const Xapian::MSet mset = enquire.get_mset(0, total, total, nullptr, &decider);
    clock.Tick(KestrunProgress::kRanking, 0.0f, true);
    // Ranks relative to the best document of the list: the best is 1.
    const double best = mset.get_max_attained();
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      const float rank = !ranked ? -1.0f : best > 0 ? float(it.get_weight() / best) : 0.0f;
      results.push_back({int32_t(*it), std::clamp(rank, ranked ? 0.0f : -1.0f, 1.0f)});
    }
    if (!ranked) {
      std::sort(results.begin(), results.end(),
                [](const SearchResult& a, const SearchResult& b) { return a.id < b.id; });
    }
    // Exact strings: the index gave the documents holding their words in order; the texts
    // decide. A text the index does not store keeps its document.
    kestrun::PlanEvaluator exact(*mImpl, plans, orOperator, clock, KestrunProgress::kRanking,
                                 nullptr);
    if (exact.Needed()) {
      size_t kept = 0;
      for (size_t i = 0; i < results.size(); ++i) {
        clock.Tick(KestrunProgress::kRanking, float(i) / float(results.size()));
        if (exact.Evaluate(results[i].id) != Truth::kFalse) results[kept++] = results[i];
      }
      results.resize(kept);
    }
    clock.Tick(KestrunProgress::kRanking, 1.0f, true);
  } catch (const Xapian::Error& e) {
    results.clear();
    Impl::ThrowXapian(e, kestrun::kWhenSearch, "the search failed");
  } catch (...) {
    results.clear();
    throw;
  }
}
