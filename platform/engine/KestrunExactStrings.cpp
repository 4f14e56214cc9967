// Exact strings against stored texts: the test the search and its passes share
// (kestrun::ExactStringHolds), the candidates of an exact string's word under an ignore
// mask (kestrun::CandidateTerms), and the unanchored exact-string pass
// (Kestrun::FilterByUnanchoredExactString). The index only narrows: it holds words, not
// texts, so whether a text holds an exact string is decided on the stored texts.
//
// Threads: the pass runs on the caller's thread under the engine's mutex; the free
// functions touch no engine state.
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/IgnoreMask.h"
#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "runtime/TextConversion.h"

namespace {

// The "when" of the pass's errors.
constexpr int32_t kWhenExactStrings = kestrun::when::kSearchPass;

// CandidateTerms examines at most this many terms of the term list per word, so that an
// exact string under options costs a bounded time even on a large index; a term beyond
// it is not offered (docs/engine.md).
constexpr size_t kMaxScannedTerms = 250000;

bool IsWordCharacter(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK)) != 0;
}

// Scripts written without blanks between words: indexing cuts them into n-grams, so a
// word ends at each of their characters.
bool IsWithoutBlanks(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

// Whether position at of text lies inside a word (between two characters of one word).
bool CutsWord(const std::u16string& text, size_t at) {
  if (at == 0 || at >= text.size()) return false;
  const char16_t* units = text.data();
  UChar32 before, after;
  int32_t i = int32_t(at);
  U16_PREV(units, 0, i, before);
  U16_GET(units, 0, int32_t(at), int32_t(text.size()), after);
  return IsWordCharacter(before) && IsWordCharacter(after) && !IsWithoutBlanks(before) &&
         !IsWithoutBlanks(after);
}

// Whether the mapped subject holds the normalised needle (not empty), anchored or not.
bool Holds(const std::u16string& subject, const CUnicodeMappingTable::Mapped& mapped,
           const std::u16string& needle, bool anchored) {
  for (size_t at = mapped.text.find(needle); at != std::u16string::npos;
       at = mapped.text.find(needle, at + 1)) {
    const size_t from = mapped.from[at], to = mapped.to[at + needle.size() - 1];
    if (!anchored || (!CutsWord(subject, from) && !CutsWord(subject, to))) {
      return true;
    }
  }
  return false;
}

// A word or query under the pass: decided either way, or not decidable (texts missing).
enum class Verdict { kHolds, kFails, kUndecided };

// One unanchored exact string of a query, prepared once per pass.
struct Needle {
  std::shared_ptr<const CUnicodeMappingTable> table;
  std::u16string text;  // normalised
  bool negated = false;
};

// A query holds when each of its "or" chains (words joined by kWordOr, which binds before
// the implicit AND) holds, and a chain when one of its words does. The pass keeps only
// the chains made of exact strings alone: a chain with an indexed word may hold through
// that word, which only the index knows, so it counts as holding.
struct PreparedQuery {
  std::vector<std::vector<Needle>> chains;
  std::vector<int32_t> fields;  // the fields of weight > 0
};

// The pass's verdict on documents, for one list of queries. Reads the engine's stored
// texts, so it runs under the engine's mutex.
class DocumentJudge {
 public:
  DocumentJudge(const Kestrun::Impl& impl, const std::vector<Kestrun::Query>& queries,
                bool orOperator);
  Verdict Of(int32_t id);

 private:
  Verdict OfQuery(const PreparedQuery& query);
  Verdict OfWord(const Needle& needle, const std::vector<int32_t>& fields);

  const Kestrun::Impl& mImpl;
  const bool mOrOperator;
  std::vector<PreparedQuery> mQueries;
  bool mAnyNeedle = false;
  bool mNeedContent = false;
  // The document being judged: its texts, and each text mapped once per mask however
  // many needles read it.
  std::vector<std::u16string> mTexts;
  bool mReadable = false;
  std::map<std::pair<int32_t, uint32_t>, CUnicodeMappingTable::Mapped> mMapped;
};

DocumentJudge::DocumentJudge(const Kestrun::Impl& impl, const std::vector<Kestrun::Query>& queries,
                             bool orOperator)
    : mImpl(impl), mOrOperator(orOperator) {
  mQueries.reserve(queries.size());
  for (const Kestrun::Query& query : queries) {
    PreparedQuery prepared;
    std::vector<Needle> chain;
    bool chainHasOther = false;
    auto endChain = [&] {
      if (!chainHasOther && !chain.empty()) prepared.chains.push_back(std::move(chain));
      chain.clear();
      chainHasOther = false;
    };
    for (size_t i = 0; i < query.words.size(); ++i) {
      const Kestrun::SearchWord& word = query.words[i];
      if (i > 0 && (word.flags & Kestrun::kWordOr) == 0) endChain();
      if (word.unanchoredExactString.empty()) {
        chainHasOther = true;
        continue;
      }
      Needle needle;
      needle.table = CTorva::MappingTableForExactStringIgnoreMask(word.ignoreMask, true);
      needle.text = needle.table->Normalise(word.unanchoredExactString);
      needle.negated =
          word.negated ||
          (word.flags & (Kestrun::kWordNegated | Kestrun::kWordOpensNegatedGroup)) != 0;
      chain.push_back(std::move(needle));
    }
    endChain();
    // A query without weights searches every field.
    for (int32_t field = 0; field < Kestrun::kFieldCount; ++field) {
      if (size_t(field) >= query.weights.size() || query.weights[size_t(field)] > 0.0f) {
        prepared.fields.push_back(field);
      }
    }
    if (!prepared.chains.empty()) {
      mAnyNeedle = true;
      mNeedContent = mNeedContent || (!prepared.fields.empty() &&
                                      prepared.fields.front() == Kestrun::kFieldContent);
    }
    mQueries.push_back(std::move(prepared));
  }
}

Verdict DocumentJudge::Of(int32_t id) {
  if (!mAnyNeedle) return Verdict::kHolds;
  mMapped.clear();
  mReadable = true;
  try {
    mTexts = mImpl.ReadStoredFields(id, !mNeedContent);
  } catch (const HierarchicalException&) {
    mReadable = false;  // a damaged record or a vanished document: nothing to decide on
  }
  // With the or-operator one query that holds decides; otherwise one that fails does.
  const Verdict decisive = mOrOperator ? Verdict::kHolds : Verdict::kFails;
  Verdict verdict = mOrOperator ? Verdict::kFails : Verdict::kHolds;
  for (const PreparedQuery& query : mQueries) {
    const Verdict v = OfQuery(query);
    if (v == decisive) return v;
    if (v == Verdict::kUndecided) verdict = Verdict::kUndecided;
  }
  return verdict;
}

Verdict DocumentJudge::OfQuery(const PreparedQuery& query) {
  Verdict verdict = Verdict::kHolds;
  for (const std::vector<Needle>& chain : query.chains) {
    Verdict chainVerdict = Verdict::kFails;
    for (const Needle& needle : chain) {
      const Verdict v = OfWord(needle, query.fields);
      if (v == Verdict::kHolds) {
        chainVerdict = v;
        break;
      }
      if (v == Verdict::kUndecided) chainVerdict = v;
    }
    if (chainVerdict == Verdict::kFails) return Verdict::kFails;
    if (chainVerdict == Verdict::kUndecided) verdict = Verdict::kUndecided;
  }
  return verdict;
}

Verdict DocumentJudge::OfWord(const Needle& needle, const std::vector<int32_t>& fields) {
  bool unknown = false, holds = needle.text.empty();
  if (!holds && !mReadable) return Verdict::kUndecided;
  for (int32_t field : fields) {
    if (holds) break;
    if (field == Kestrun::kFieldContent && !mImpl.storeContents) {
      unknown = true;
      continue;
    }
    const std::u16string& text = mTexts[size_t(field)];
    const auto key = std::make_pair(field, needle.table->IgnoreMask());
    auto found = mMapped.find(key);
    if (found == mMapped.end()) {
      found = mMapped.emplace(key, CUnicodeMappingTable::Mapped{}).first;
      needle.table->Map(text, found->second);
    }
    holds = Holds(text, found->second, needle.text, false);
  }
  if (holds) return needle.negated ? Verdict::kFails : Verdict::kHolds;
  if (unknown) return Verdict::kUndecided;
  return needle.negated ? Verdict::kHolds : Verdict::kFails;
}

}  // namespace

bool kestrun::ExactStringHolds(const std::u16string& text, const std::u16string& exact,
                               uint32_t ignoreMask, bool anchored) {
  const auto table = CTorva::MappingTableForExactStringIgnoreMask(ignoreMask, true);
  const std::u16string needle = table->Normalise(exact);
  if (needle.empty()) return true;
  CUnicodeMappingTable::Mapped mapped;
  table->Map(text, mapped);
  return Holds(text, mapped, needle, anchored);
}

std::vector<std::string> kestrun::CandidateTerms(Xapian::Database& db, const std::string& prefix,
                                                 const std::u16string& word, uint32_t ignoreMask,
                                                 size_t cap) {
  std::vector<std::string> terms;
  const size_t bound = cap == 0 ? size_t(-1) : cap;
  const std::string written = KsUTF16ToUTF8(word);
  if (!written.empty() && db.term_exists(prefix + written)) {
    terms.push_back(prefix + written);
  }
  constexpr uint32_t kMappingBits = Kestrun::kIgnoreDiacritics | Kestrun::kIgnorePunctuation |
                                    Kestrun::kIgnoreCompatibility | Kestrun::kIgnoreKanaWidth;
  if ((ignoreMask & kMappingBits) == 0 || terms.size() >= bound) {
    // Terms are lower-cased already; blanks never are inside a term.
    return terms;
  }
  // Terms are compared with c as well: lower-casing is only part of case folding.
  const auto table =
      CTorva::MappingTableForExactStringIgnoreMask(ignoreMask | Kestrun::kIgnoreCase, true);
  const std::u16string key = table->Normalise(word);
  if (key.empty()) return terms;
  const std::string keyUtf8 = KsUTF16ToUTF8(key);
  const bool punctuation = (ignoreMask & Kestrun::kIgnorePunctuation) != 0;

  size_t scanned = 0;
  // False once the scan must end.
  auto consider = [&](const std::string& term) {
    if (++scanned > kMaxScannedTerms) return false;
    const std::string body = term.substr(prefix.size());
    if (body == written) return true;
    const bool ascii =
        std::all_of(body.begin(), body.end(), [](char c) { return uint8_t(c) < 0x80; });
    // Without p an ASCII term is its own normalised form (terms are lower-case).
    const bool equal =
        ascii && !punctuation ? body == keyUtf8 : table->Normalise(KsUTF8ToUTF16(body)) == key;
    if (equal) terms.push_back(term);
    return terms.size() < bound;
  };
  // Without p, an ASCII character stays itself under every mask, so of the terms that
  // begin with one only those of the key's first character can match.
  if (!punctuation && uint8_t(keyUtf8[0]) < 0x80) {
    const std::string first = prefix + keyUtf8[0];
    for (auto it = db.allterms_begin(first); it != db.allterms_end(first); ++it) {
      if (!consider(*it)) return terms;
    }
    auto it = db.allterms_begin(prefix);
    it.skip_to(prefix + char(0x80));
    for (; it != db.allterms_end(prefix); ++it) {
      if (!consider(*it)) return terms;
    }
  } else {
    for (auto it = db.allterms_begin(prefix); it != db.allterms_end(prefix); ++it) {
      if (!consider(*it)) return terms;
    }
  }
  return terms;
}

void Kestrun::FilterByUnanchoredExactString(std::vector<SearchResult>& results,
                                            const std::vector<Query>& queries, bool orOperator,
                                            int32_t maxCount, int32_t& rejected,
                                            int32_t& lowRelevance,
                                            KestrunProgress* progress) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(kWhenExactStrings);
  rejected = 0;
  lowRelevance = 0;

  DocumentJudge judge(*mImpl, queries, orOperator);
  std::vector<SearchResult> kept;
  try {
    for (size_t i = 0; i < results.size(); ++i) {
      if (maxCount > 0 && kept.size() >= size_t(maxCount)) {
        lowRelevance += int32_t(results.size() - i);
        break;
      }
      if (progress != nullptr && !progress->SearchProgress(KestrunProgress::kFilteringByExactString,
                                                           float(i) / float(results.size()))) {
        Impl::Throw(kKestSearchError, kWhenExactStrings, 0,
                    "the unanchored exact-string pass was stopped");
      }
      switch (judge.Of(results[i].id)) {
        case Verdict::kHolds:
          kept.push_back(results[i]);
          break;
        case Verdict::kUndecided:
          // As in the pattern pass: left out and counted, so that "N found, maybe L more"
          // never counts a document twice.
          ++lowRelevance;
          break;
        case Verdict::kFails:
          ++rejected;
          break;
      }
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, kWhenExactStrings, "the unanchored exact-string pass failed");
  }
  results.swap(kept);
}
