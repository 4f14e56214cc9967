// The passes over a search's result list: the caller's document filter
// (FilterWithCallback) and the regular-expression words (FilterByRegExp, PCRE2 16-bit over
// the stored texts). Each narrows the list in place, in order, up to a maximum. Rules and
// limits: docs/engine.md, "Search".
//
// Threads: the calling thread, under the engine's lock; the filter and progress callbacks
// run on it.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "engine/KestrunPattern.h"
#include "engine/KestrunSearchPlan.h"

namespace {

using kestrun::PlanItem;
using kestrun::QueryPlan;
using kestrun::Truth;

using kestrun::kRegexDepthLimit;
using kestrun::kRegexMatchLimit;

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// The patterns of a pass, compiled once, and one match under the limits.
class PatternMatcher {
 public:
  explicit PatternMatcher(const std::vector<QueryPlan>& plans)
      : mData(pcre2_match_data_create(1, nullptr)), mContext(pcre2_match_context_create(nullptr)) {
    if (!mData || !mContext) {
      Kestrun::Impl::Throw(Kestrun::kKestSearchError, kestrun::kWhenSearchPass, 0,
                           "no memory for the pattern matcher");
    }
    pcre2_set_match_limit(mContext.get(), kRegexMatchLimit);
    pcre2_set_depth_limit(mContext.get(), kRegexDepthLimit);
    for (const QueryPlan& plan : plans) {
      for (const kestrun::PlanChain& chain : plan.chains) {
        for (const PlanItem& item : chain.items) {
          if (item.kind == PlanItem::kRegExp) Compile(item);
        }
      }
    }
  }

  Truth Match(const PlanItem& item, const std::u16string& text) {
    pcre2_code* code = mCodes.at(&item).get();
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               PCRE2_NO_UTF_CHECK, mData.get(), mContext.get());
    if (rc >= 0) return Truth::kTrue;
    if (rc == PCRE2_ERROR_NOMATCH) return Truth::kFalse;
    // The limits, memory: the pattern may or may not match here.
    return Truth::kUnknown;
  }

 private:
  void Compile(const PlanItem& item) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Client patterns get PCRE2's UTF check: an ill-formed pattern is refused here.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(item.text.data()),
                                     item.text.size(), PCRE2_UTF, &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, 256);
      std::string why;
      for (const PCRE2_UCHAR* c = message; *c != 0; ++c) why.push_back(char(*c & 0x7F));
      Kestrun::Impl::Throw(Kestrun::kKestSearchError, kestrun::kWhenSearchPass, int32_t(offset),
                           "a pattern does not compile at " + std::to_string(offset) + ": " + why);
    }
    mCodes[&item].reset(code);
  }

  std::unique_ptr<pcre2_match_data, MatchDataFree> mData;
  std::unique_ptr<pcre2_match_context, MatchContextFree> mContext;
  std::map<const PlanItem*, std::unique_ptr<pcre2_code, CodeFree>> mCodes;
};

// Calls StopFilteringDocData however the pass ends.
class FilterSession {
 public:
  FilterSession(KestrunDocDataFilter* filter, Kestrun* engine) : mFilter(filter), mEngine(engine) {
    if (mFilter != nullptr) mFilter->StartFilteringDocData(mEngine);
  }
  ~FilterSession() {
    if (mFilter != nullptr) mFilter->StopFilteringDocData(mEngine);
  }
  FilterSession(const FilterSession&) = delete;
  FilterSession& operator=(const FilterSession&) = delete;

 private:
  KestrunDocDataFilter* mFilter;
  Kestrun* mEngine;
};

}  // namespace

void Kestrun::FilterWithCallback(std::vector<SearchResult>& results, KestrunDocDataFilter* filter,
                                 int32_t maxCount, int32_t& rejected, int32_t& lowRelevance,
                                 KestrunProgress* progress) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(kestrun::kWhenSearchPass);
  rejected = 0;
  lowRelevance = 0;
  kestrun::SearchClock clock(progress, kestrun::kWhenSearchPass);
  FilterSession session(filter, mImpl->self);
  size_t kept = 0;
  try {
    for (size_t i = 0; i < results.size(); ++i) {
      if (maxCount > 0 && kept >= size_t(maxCount)) {
        lowRelevance += int32_t(results.size() - i);  // not examined
        break;
      }
      clock.Tick(KestrunProgress::kFilteringWithCallback, float(i) / float(results.size()), i == 0);
      const SearchResult result = results[i];
      Xapian::Document document;
      if (!mImpl->GetActiveDocument(result.id, document)) {
        ++rejected;  // gone since the search
        continue;
      }
      if (filter != nullptr) {
        std::string record;
        try {
          record = mImpl->ReadDocData(document, result.id);
        } catch (const HierarchicalException& e) {
          // A record that does not open is handed over as none; the filter decides.
          if (e.First().classCode != kKestClass || e.First().what != kKestCorruptRecord) throw;
          record.clear();
        }
        if (!filter->FilterDocData(mImpl->self, result.id, result.rank,
                                   record.empty() ? nullptr : record.data(),
                                   int32_t(record.size()))) {
          ++rejected;
          continue;
        }
      }
      results[kept++] = result;
    }
  } catch (const Xapian::Error& e) {
    results.clear();
    Impl::ThrowXapian(e, kestrun::kWhenSearchPass, "filtering the results failed");
  } catch (...) {
    results.clear();  // half moved: no list rather than a wrong one
    throw;
  }
  results.resize(kept);
}

void Kestrun::FilterByRegExp(std::vector<SearchResult>& results, const std::vector<Query>& queries,
                             bool orOperator, int32_t maxCount, int32_t& rejected,
                             int32_t& lowRelevance, KestrunProgress* progress) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(kestrun::kWhenSearchPass);
  rejected = 0;
  lowRelevance = 0;
  kestrun::SearchClock clock(progress, kestrun::kWhenSearchPass);
  size_t kept = 0;
  try {
    std::vector<QueryPlan> plans;
    for (const Query& query : queries) {
      if (!query.words.empty()) plans.push_back(kestrun::PlanQuery(query, *mImpl));
    }
    PatternMatcher matcher(plans);
    float position = 0.0f;
    kestrun::PlanEvaluator evaluator(*mImpl, plans, orOperator, clock,
                                     KestrunProgress::kFilteringByRegExp,
                                     [&](const PlanItem& item, const std::u16string& text) {
                                       // One document's texts may be long: a stop between
                                       // its matches, too.
                                       clock.Tick(KestrunProgress::kFilteringByRegExp, position);
                                       return matcher.Match(item, text);
                                     });
    const bool needed = evaluator.Needed();
    for (size_t i = 0; i < results.size(); ++i) {
      if (maxCount > 0 && kept >= size_t(maxCount)) {
        lowRelevance += int32_t(results.size() - i);  // not examined
        break;
      }
      position = float(i) / float(results.size());
      clock.Tick(KestrunProgress::kFilteringByRegExp, position, i == 0);
      const SearchResult result = results[i];
      const Truth holds = needed ? evaluator.Evaluate(result.id) : Truth::kTrue;
      if (holds == Truth::kTrue) {
        results[kept++] = result;
      } else if (holds == Truth::kFalse) {
        ++rejected;
      } else {
        ++lowRelevance;  // undecided: left out, counted as possibly matching
      }
    }
  } catch (const Xapian::Error& e) {
    results.clear();
    Impl::ThrowXapian(e, kestrun::kWhenSearchPass, "filtering by patterns failed");
  } catch (...) {
    results.clear();
    throw;
  }
  results.resize(kept);
}
