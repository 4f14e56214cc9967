// Word suggestions: words of the index that complete or resemble what a user typed
// (SuggestWords), and a better-written word for the first unknown word of a query
// (SuggestQuery). Both read Xapian's term lists of the field prefixes: frequencies come
// from there, distances from EditDistance below, and a scan cap bounds the work.
//
// Threads: each call runs on the caller's thread under the engine's mutex.
#include "engine/KestrunSuggest.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <xapian/unicode.h>

#include <algorithm>
#include <map>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "engine/KestrunWords.h"
#include "runtime/TextConversion.h"

namespace when = kestrun::when;

namespace {

constexpr uint32_t kAllFields = (1U << Kestrun::kFieldCount) - 1;

std::u32string CodePointsOf(std::string_view utf8) {
  std::u32string points;
  for (Xapian::Utf8Iterator it(utf8.data(), utf8.size()); it != Xapian::Utf8Iterator(); ++it) {
    points.push_back(char32_t(*it));
  }
  return points;
}

// A typed word as the index holds its words: without surrounding blanks, in NFC,
// lower-cased as Xapian's term generator lower-cases.
std::string IndexFormOf(const std::u16string& typed) {
  size_t begin = 0, end = typed.size();
  while (begin < end && u_isUWhiteSpace(typed[begin])) ++begin;
  while (end > begin && u_isUWhiteSpace(typed[end - 1])) --end;
  std::u16string word = typed.substr(begin, end - begin);
  UErrorCode status = U_ZERO_ERROR;
  if (const icu::Normalizer2* nfc = kestrun::SharedNormalizers().nfc) {
    const icu::UnicodeString normal =
        nfc->normalize(icu::UnicodeString(word.data(), int32_t(word.size())), status);
    if (U_SUCCESS(status)) {
      word.assign(normal.getBuffer(), size_t(normal.length()));
    }
  }
  return Xapian::Unicode::tolower(KsUTF16ToUTF8(word));
}

// The fields a query searches: those of weight > 0; a query without weights searches all.
uint32_t FieldMaskOf(const std::vector<float>& weights) {
  if (weights.empty()) return kAllFields;
  uint32_t mask = 0;
  for (size_t i = 0; i < weights.size() && i < size_t(Kestrun::kFieldCount); ++i) {
    if (weights[i] > 0.0f) mask |= 1U << i;
  }
  return mask;
}

// Words that stand for a term of the index: not patterns, unanchored strings, prefix or
// match-all words.
bool StandsForATerm(const Kestrun::SearchWord& word) {
  constexpr uint32_t kNotATerm = Kestrun::kWordPrefix | Kestrun::kWordMatchAll;
  return !word.text.empty() && (word.flags & kNotATerm) == 0 && word.regExp.empty() &&
         word.unanchoredExactString.empty();
}

bool IndexHolds(Xapian::Database& db, const std::string& term, uint32_t fieldMask) {
  for (int32_t field = 0; field < Kestrun::kFieldCount; ++field) {
    if ((fieldMask & (1U << unsigned(field))) != 0 &&
        db.term_exists(kestrun::kFieldPrefixes[field] + term)) {
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t kestrun::EditDistance(std::u32string_view a, std::u32string_view b, int32_t bound,
                              bool prefixOfB) {
  const size_t m = a.size();
  // No distance exceeds the longer length, so a larger bound changes nothing (and
  // bound + 1 cannot overflow).
  bound = std::clamp(bound, 0, int32_t(std::max(m, b.size())));
  size_t n = b.size();
  if (prefixOfB) {
    n = std::min(n, m + size_t(bound));  // a longer beginning of b is farther than bound
  } else if ((m > n ? m - n : n - m) > size_t(bound)) {
    return bound + 1;
  }
  std::vector<int32_t> before(n + 1), previous(n + 1), current(n + 1);
  for (size_t j = 0; j <= n; ++j) previous[j] = int32_t(j);
  for (size_t i = 1; i <= m; ++i) {
    current[0] = int32_t(i);
    int32_t rowMin = current[0];
    for (size_t j = 1; j <= n; ++j) {
      const int32_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      int32_t value = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        value = std::min(value, before[j - 2] + 1);
      }
      current[j] = value;
      rowMin = std::min(rowMin, value);
    }
    // Every cell of the next row costs at least the least of this row: a swap reaches back
    // to the row before, but this row's cell below it costs at most one more.
    if (rowMin > bound) return bound + 1;
    std::swap(before, previous);
    std::swap(previous, current);
  }
  const int32_t distance =
      prefixOfB ? *std::min_element(previous.begin(), previous.end()) : previous[n];
  return std::min(distance, bound + 1);
}

std::vector<kestrun::Suggestion> kestrun::SuggestFromIndex(
    Xapian::Database& db, const std::string& partial, bool startingWith, int32_t maxEditDistance,
    int32_t count, float distanceRankFactor, uint32_t fieldMask, int64_t scanCap) {
  if (count <= 0 || partial.empty()) return {};
  const int32_t bound = std::max(maxEditDistance, 0);
  const std::u32string target = CodePointsOf(partial);
  // Only exact beginnings: the term list itself starts at the partial word.
  const bool beginningsOnly = startingWith && bound == 0;
  std::map<std::string, Suggestion> found;
  int64_t scanned = 0;
  for (int32_t field = 0; field < Kestrun::kFieldCount && scanned < scanCap; ++field) {
    if ((fieldMask & (1U << unsigned(field))) == 0) continue;
    const std::string prefix = kFieldPrefixes[field];
    const std::string start = beginningsOnly ? prefix + partial : prefix;
    for (auto it = db.allterms_begin(start); it != db.allterms_end(start); ++it) {
      if (scanned++ >= scanCap) break;
      const std::string term = *it;
      const std::string_view word = std::string_view(term).substr(prefix.size());
      const int32_t distance =
          beginningsOnly ? 0 : EditDistance(target, CodePointsOf(word), bound, startingWith);
      if (distance > bound) continue;
      Suggestion& suggestion = found[std::string(word)];
      suggestion.word = word;
      suggestion.frequency += int64_t(it.get_termfreq());
      suggestion.distance = distance;
    }
  }
  const double factor = distanceRankFactor > 0.0f ? double(distanceRankFactor) : 0.0;
  std::vector<Suggestion> ranked;
  ranked.reserve(found.size());
  for (auto& [word, suggestion] : found) {
    suggestion.score = double(suggestion.frequency) / (1.0 + factor * suggestion.distance);
    ranked.push_back(std::move(suggestion));
  }
  std::sort(ranked.begin(), ranked.end(), [](const Suggestion& x, const Suggestion& y) {
    if (x.score != y.score) return x.score > y.score;
    if (x.distance != y.distance) return x.distance < y.distance;
    return x.word < y.word;
  });
  if (ranked.size() > size_t(count)) ranked.resize(size_t(count));
  return ranked;
}

void Kestrun::SuggestWords(const char16_t* partial, int32_t length, bool startingWith,
                           int32_t maxEditDistance, int32_t count, float distanceRankFactor,
                           std::vector<std::u16string>& words) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kFind);
  words.clear();
  if (partial == nullptr || length <= 0) return;
  const std::string word = IndexFormOf(std::u16string(partial, size_t(length)));
  try {
    for (const kestrun::Suggestion& suggestion : kestrun::SuggestFromIndex(
             mImpl->Db(), word, startingWith, maxEditDistance, count, distanceRankFactor,
             kAllFields, kestrun::kMaxSuggestionScanTerms)) {
      words.push_back(KsUTF8ToUTF16(suggestion.word));
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kFind, "suggesting words failed");
  }
}

bool Kestrun::SuggestQuery(const std::vector<Query>& queries, int32_t maxEditDistance,
                           std::u16string& badWord, std::u16string& betterWord,
                           float distanceRankFactor) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kFind);
  badWord.clear();
  betterWord.clear();
  if (maxEditDistance <= 0) return false;  // no word of the index can be nearer than 1
  try {
    Xapian::Database& db = mImpl->Db();
    for (const Query& query : queries) {
      const uint32_t fields = FieldMaskOf(query.weights);
      if (fields == 0) continue;
      for (const SearchWord& word : query.words) {
        if (!StandsForATerm(word)) continue;
        // A word the index cuts into several terms (CJK n-grams) has no one term to mend.
        const std::vector<std::string> terms = kestrun::TermsOf(word.text, mImpl->maxWordLength);
        if (terms.size() != 1 || IndexHolds(db, terms.front(), fields)) continue;
        const std::vector<kestrun::Suggestion> best =
            kestrun::SuggestFromIndex(db, terms.front(), false, maxEditDistance, 1,
                                      distanceRankFactor, fields, kestrun::kMaxSuggestionScanTerms);
        if (!best.empty()) {
          badWord = word.text;
          betterWord = KsUTF8ToUTF16(best.front().word);
          return true;
        }
      }
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kFind, "suggesting a query word failed");
  }
  return false;
}
