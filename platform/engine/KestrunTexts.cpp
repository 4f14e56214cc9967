// Texts of documents for the query side: the stored fields, alone or joined
// (GetFieldsForDocuments, GetDocumentFields, GetFieldsText, GetFieldsTextUTF8), and plain
// excerpts of the content around a query's hits (GetExcerpts, GetMultipleExcerpts).
// Excerpts cut the content into blank-separated words and find the hits with the
// indexing cut (kestrun::TermsOf), so a hit is exactly what the search matched.
//
// Threads: each call runs on the caller's thread under the engine's mutex.
#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "runtime/TextConversion.h"

namespace when = kestrun::when;

namespace {

// lengthInWords of 0 or less.
constexpr int32_t kDefaultExcerptWords = 30;
// A run without blanks longer than this (code units) is cut into words of this length, so
// that a text without blanks (minified code, a long hash) still gives short excerpts.
constexpr size_t kMaxExcerptWordUnits = 64;
// Query words beyond this many are not looked for in excerpts (one bit each).
constexpr size_t kMaxExcerptQueryWords = 64;
// GetMultipleExcerpts has no context argument: its windows show this many words before
// their first hit when there is room (GetExcerpts' callers ask for five).
constexpr int32_t kMultipleExcerptLeadWords = 5;
constexpr char16_t kEllipsis = u'\u2026';

// Fields firstField to lastField clamped to the nine; lastField < 0 or past the last: to
// the last.
std::pair<int32_t, int32_t> FieldRange(int32_t firstField, int32_t lastField) {
  const int32_t first = std::max(firstField, 0);
  const int32_t last =
      lastField < 0 || lastField >= Kestrun::kFieldCount ? Kestrun::kFieldCount - 1 : lastField;
  return {first, last};
}

// The non-empty fields of the range joined by "\n": a document with only a title gives
// exactly its title, whatever the range.
std::u16string JoinFields(const std::vector<std::u16string>& fields, int32_t firstField,
                          int32_t lastField) {
  const auto [first, last] = FieldRange(firstField, lastField);
  std::u16string joined;
  for (int32_t i = first; i <= last && i < int32_t(fields.size()); ++i) {
    if (fields[size_t(i)].empty()) continue;
    if (!joined.empty()) joined.push_back(u'\n');
    joined += fields[size_t(i)];
  }
  return joined;
}

// count code units from start (count < 0: to the end).
std::u16string Window(const std::u16string& text, int32_t start, int32_t count) {
  const size_t from = size_t(std::max(start, 0));
  if (from >= text.size()) return {};
  return text.substr(from, count < 0 ? std::u16string::npos : size_t(count));
}

// Characters that Xapian's term generator cuts one by one (CJK n-grams): each is a word
// of its own in an excerpt.
bool IsCJK(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3040 && c <= 0x9FFF) ||
         (c >= 0xA700 && c <= 0xA71F) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2F800 && c <= 0x2FA1F);
}

char32_t CodePointAt(const std::u16string& text, size_t i, size_t& units) {
  const char16_t unit = text[i];
  if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    units = 2;
    return 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
  }
  units = 1;
  return unit;
}

// A word of an excerpt: code units [begin, end) of the content and the query words it
// holds (bit i: matcher i).
struct ExcerptWord {
  size_t begin = 0, end = 0;
  uint64_t hits = 0;
};

// What a query word looks for: its terms (sorted), or, for a prefix word, the terms that
// begin with its terms.
struct Matcher {
  std::vector<std::string> terms;
  bool prefix = false;
  bool operator==(const Matcher&) const = default;
};

// The words whose hits excerpts show: every query word that stands for terms, except
// negated words and the words of negated groups (a document holds those nowhere).
std::vector<Matcher> MatchersOf(const std::vector<Kestrun::Query>& queries, int32_t maxWordLength) {
  std::vector<Matcher> matchers;
  for (const Kestrun::Query& query : queries) {
    bool inNegatedGroup = false;
    for (const Kestrun::SearchWord& word : query.words) {
      if ((word.flags & Kestrun::kWordOpensNegatedGroup) != 0) inNegatedGroup = true;
      const bool negated = inNegatedGroup || (word.flags & Kestrun::kWordNegated) != 0;
      if ((word.flags & Kestrun::kWordClosesGroup) != 0) inNegatedGroup = false;
      if (negated || word.text.empty() || !word.regExp.empty() ||
          !word.unanchoredExactString.empty() || (word.flags & Kestrun::kWordMatchAll) != 0) {
        continue;
      }
      Matcher matcher{kestrun::TermsOf(word.text, maxWordLength),
                      (word.flags & Kestrun::kWordPrefix) != 0};
      std::sort(matcher.terms.begin(), matcher.terms.end());
      if (matcher.terms.empty() ||
          std::find(matchers.begin(), matchers.end(), matcher) != matchers.end()) {
        continue;
      }
      if (matchers.size() == kMaxExcerptQueryWords) return matchers;
      matchers.push_back(std::move(matcher));
    }
  }
  return matchers;
}

// Cuts content into words and marks the query words each holds.
class ExcerptScanner {
 public:
  ExcerptScanner(const std::vector<Matcher>& matchers, int32_t maxWordLength)
      : mMatchers(matchers), mMaxWordLength(maxWordLength) {}

  std::vector<ExcerptWord> Scan(const std::u16string& text) {
    std::vector<ExcerptWord> words;
    size_t i = 0;
    while (i < text.size()) {
      size_t units = 1;
      char32_t c = CodePointAt(text, i, units);
      if (u_isUWhiteSpace(UChar32(c))) {
        i += units;
        continue;
      }
      ExcerptWord word;
      word.begin = i;
      i += units;
      if (!IsCJK(c)) {
        while (i < text.size() && i - word.begin < kMaxExcerptWordUnits) {
          c = CodePointAt(text, i, units);
          if (u_isUWhiteSpace(UChar32(c)) || IsCJK(c)) break;
          i += units;
        }
      }
      word.end = i;
      word.hits = HitsOf(std::u16string_view(text).substr(word.begin, word.end - word.begin));
      words.push_back(word);
    }
    return words;
  }

 private:
  uint64_t HitsOf(std::u16string_view word) {
    if (mMatchers.empty()) return 0;
    // Letters and digits of ASCII alone are one term, lower-cased: the common case needs
    // no term generator.
    if (word.size() <= size_t(mMaxWordLength) &&
        std::all_of(word.begin(), word.end(), [](char16_t u) {
          return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
        })) {
      std::string term(word.size(), '\0');
      std::transform(word.begin(), word.end(), term.begin(),
                     [](char16_t u) { return char(u >= u'A' && u <= u'Z' ? u - u'A' + u'a' : u); });
      return HitsOfTerms({term});
    }
    const std::u16string key(word);
    auto known = mCache.find(key);
    if (known != mCache.end()) return known->second;
    const uint64_t hits = HitsOfTerms(kestrun::TermsOf(key, mMaxWordLength));
    mCache.emplace(key, hits);
    return hits;
  }

  uint64_t HitsOfTerms(const std::vector<std::string>& terms) const {
    uint64_t hits = 0;
    for (size_t m = 0; m < mMatchers.size(); ++m) {
      const Matcher& matcher = mMatchers[m];
      const bool hit = std::any_of(terms.begin(), terms.end(), [&](const std::string& term) {
        if (!matcher.prefix) {
          return std::binary_search(matcher.terms.begin(), matcher.terms.end(), term);
        }
        return std::any_of(matcher.terms.begin(), matcher.terms.end(),
                           [&](const std::string& start) { return term.starts_with(start); });
      });
      if (hit) hits |= uint64_t(1) << m;
    }
    return hits;
  }

  const std::vector<Matcher>& mMatchers;
  int32_t mMaxWordLength;
  std::unordered_map<std::u16string, uint64_t> mCache;  // words cut by the term generator
};

// Words [start, end) of an excerpt with its score: the distinct query words it holds,
// then its words that are hits.
struct ExcerptWindow {
  size_t start = 0, end = 0;
  int32_t distinct = 0, hits = 0;
  bool BetterThan(const ExcerptWindow& other) const {
    return distinct != other.distinct ? distinct > other.distinct : hits > other.hits;
  }
};

// The best window of length words (fewer when the text is shorter) that holds a hit and
// no used word, its first hit lead words from its start when there is room; false when
// none.
bool BestWindow(const std::vector<ExcerptWord>& words, const std::vector<bool>& used,
                size_t matcherCount, size_t length, int32_t lead, ExcerptWindow& best) {
  const size_t n = words.size();
  length = std::min(length, n);
  if (length == 0) return false;
  std::vector<int32_t> counts(matcherCount, 0);
  ExcerptWindow window;
  size_t usedInside = 0;
  auto change = [&](size_t i, int32_t step) {
    if (used[i]) usedInside += size_t(step > 0 ? 1 : -1);
    if (words[i].hits == 0) return;
    window.hits += step;
    for (uint64_t bits = words[i].hits; bits != 0; bits &= bits - 1) {
      int32_t& count = counts[size_t(std::countr_zero(bits))];
      if (count == 0) ++window.distinct;
      count += step;
      if (count == 0) --window.distinct;
    }
  };
  for (size_t i = 0; i < length; ++i) change(i, 1);
  bool found = false;
  for (size_t start = 0;; ++start) {
    if (usedInside == 0 && window.hits > 0 && (!found || window.BetterThan(best))) {
      best = window;
      best.start = start;
      best.end = start + length;
      found = true;
    }
    if (start + length >= n) break;
    change(start, -1);
    change(start + length, 1);
  }
  if (!found) return false;
  // Slide the window so that lead words come before its first hit, keeping its hits and
  // staying off used words and inside the text.
  size_t firstHit = best.start, lastHit = best.start;
  for (size_t i = best.start; i < best.end; ++i) {
    if (words[i].hits == 0) continue;
    if (words[firstHit].hits == 0) firstHit = i;
    lastHit = i;
  }
  size_t freeStart = firstHit;
  while (freeStart > 0 && !used[freeStart - 1]) --freeStart;
  size_t freeEnd = lastHit + 1;
  while (freeEnd < n && !used[freeEnd]) ++freeEnd;
  // The window found lies within both bounds, so low <= high.
  const size_t low = std::max(freeStart, lastHit + 1 >= length ? lastHit + 1 - length : 0);
  const size_t high = freeEnd - length;
  const size_t leadWords = size_t(std::max(lead, 0));
  best.start = std::clamp(firstHit >= leadWords ? firstHit - leadWords : 0, low, high);
  best.end = best.start + length;
  return true;
}

// The text of words [start, end): blank runs as one space, "…" where it cuts the content.
std::u16string ExcerptText(const std::u16string& text, const std::vector<ExcerptWord>& words,
                           size_t start, size_t end) {
  std::u16string excerpt;
  if (start > 0) excerpt.push_back(kEllipsis);
  bool blank = false;
  for (size_t i = words[start].begin; i < words[end - 1].end; ++i) {
    if (u_isUWhiteSpace(text[i])) {
      blank = true;
      continue;
    }
    if (blank) excerpt.push_back(u' ');
    blank = false;
    excerpt.push_back(text[i]);
  }
  if (end < words.size()) excerpt.push_back(kEllipsis);
  return excerpt;
}

size_t ExcerptLength(int32_t lengthInWords) {
  return size_t(lengthInWords > 0 ? lengthInWords : kDefaultExcerptWords);
}

// The stored content of an active document; empty for an unknown id, a document without
// stored content, or an unreadable record (which sets kSanityRecordsUnreadable: a list of
// results goes on without the one document).
std::u16string ContentOrEmpty(const Kestrun::Impl& impl, int32_t id) {
  Xapian::Document document;
  if (!impl.GetActiveDocument(id, document)) return {};
  try {
    return impl.ReadStoredFields(id, false)[Kestrun::kFieldContent];
  } catch (const HierarchicalException& e) {
    if (!e.FirstIs(Kestrun::kKestClass, Kestrun::kKestCorruptRecord)) throw;
    return {};
  }
}

}  // namespace

void Kestrun::GetFieldsForDocuments(const std::vector<int32_t>& ids,
                                    std::vector<std::u16string>& texts, int32_t firstField,
                                    int32_t lastField) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kStoredFields);
  texts.assign(ids.size(), std::u16string());
  try {
    for (size_t i = 0; i < ids.size(); ++i) {
      Xapian::Document document;
      if (!mImpl->GetActiveDocument(ids[i], document)) continue;
      try {
        // The content is the largest part: it is not even decompressed unless asked for.
        texts[i] =
            JoinFields(mImpl->ReadStoredFields(ids[i], FieldRange(firstField, lastField).first > 0),
                       firstField, lastField);
      } catch (const HierarchicalException& e) {
        if (!e.FirstIs(kKestClass, kKestCorruptRecord)) throw;
      }
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kStoredFields, "reading stored texts failed");
  }
}

void Kestrun::GetDocumentFields(int32_t id, std::vector<std::u16string>& fields, int32_t start,
                                int32_t count, bool skipMainContent, float, int32_t) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kStoredFields);
  fields.clear();
  try {
    Xapian::Document document;
    if (!mImpl->GetActiveDocument(id, document)) return;
    const int32_t first = std::max(start, 0);
    const int64_t last = count < 0 ? kFieldCount - 1 : int64_t(first) + count - 1;
    fields = mImpl->ReadStoredFields(id, skipMainContent || first > kFieldContent);
    for (int32_t i = 0; i < kFieldCount; ++i) {
      if (i < first || i > last) fields[size_t(i)].clear();
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kStoredFields, "reading stored texts failed");
  }
}

void Kestrun::GetFieldsText(int32_t id, std::u16string& text, int32_t start, int32_t count,
                            int32_t firstField, int32_t lastField) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kStoredFields);
  text.clear();
  try {
    Xapian::Document document;
    if (!mImpl->GetActiveDocument(id, document)) return;
    text =
        Window(JoinFields(mImpl->ReadStoredFields(id, FieldRange(firstField, lastField).first > 0),
                          firstField, lastField),
               start, count);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kStoredFields, "reading stored texts failed");
  }
}

void Kestrun::GetFieldsTextUTF8(int32_t id, std::string& text, int32_t start, int32_t count,
                                int32_t firstField, int32_t lastField) const {
  std::u16string utf16;
  GetFieldsText(id, utf16, start, count, firstField, lastField);
  // The conversion puts U+FFFD for every ill-formed unit (a lone surrogate, or a pair cut
  // by the window), so pattern matching without the UTF check is safe on the result.
  text = KsUTF16ToUTF8(utf16);
}

void Kestrun::GetExcerpts(const std::vector<Query>& queries, bool, int32_t,
                          const std::vector<int32_t>& ids, int32_t lengthInWords,
                          int32_t contextWords, int32_t,
                          std::vector<std::u16string>& excerpts) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kStoredFields);
  excerpts.assign(ids.size(), std::u16string());
  const std::vector<Matcher> matchers = MatchersOf(queries, mImpl->maxWordLength);
  ExcerptScanner scanner(matchers, mImpl->maxWordLength);
  const size_t length = ExcerptLength(lengthInWords);
  try {
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::u16string content = ContentOrEmpty(*mImpl, ids[i]);
      const std::vector<ExcerptWord> words = scanner.Scan(content);
      if (words.empty()) continue;
      ExcerptWindow window;
      if (!BestWindow(words, std::vector<bool>(words.size(), false), matchers.size(), length,
                      contextWords, window)) {
        window.start = 0;
        window.end = std::min(length, words.size());
      }
      excerpts[i] = ExcerptText(content, words, window.start, window.end);
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kStoredFields, "making excerpts failed");
  }
}

void Kestrun::GetMultipleExcerpts(const std::vector<Query>& queries, bool, int32_t,
                                  const std::vector<int32_t>& ids, int32_t lengthInWords,
                                  float minimumScore, int32_t maxPerDocument, int32_t, int32_t,
                                  bool sortByRank, int32_t,
                                  std::vector<std::vector<std::u16string>>& excerpts) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kStoredFields);
  excerpts.assign(ids.size(), {});
  if (maxPerDocument <= 0) return;
  const std::vector<Matcher> matchers = MatchersOf(queries, mImpl->maxWordLength);
  ExcerptScanner scanner(matchers, mImpl->maxWordLength);
  const size_t length = ExcerptLength(lengthInWords);
  try {
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::u16string content = ContentOrEmpty(*mImpl, ids[i]);
      const std::vector<ExcerptWord> words = scanner.Scan(content);
      if (words.empty()) continue;
      std::vector<bool> used(words.size(), false);
      std::vector<ExcerptWindow> windows;
      ExcerptWindow window;
      while (int32_t(windows.size()) < maxPerDocument &&
             BestWindow(words, used, matchers.size(), length, kMultipleExcerptLeadWords, window) &&
             float(window.distinct) >= minimumScore) {
        std::fill(used.begin() + ptrdiff_t(window.start), used.begin() + ptrdiff_t(window.end),
                  true);
        windows.push_back(window);
      }
      if (windows.empty()) {
        windows.push_back({0, std::min(length, words.size()), 0, 0});
      }
      std::stable_sort(windows.begin(), windows.end(),
                       [sortByRank](const ExcerptWindow& x, const ExcerptWindow& y) {
                         return sortByRank ? x.BetterThan(y) : x.start < y.start;
                       });
      for (const ExcerptWindow& chosen : windows) {
        excerpts[i].push_back(ExcerptText(content, words, chosen.start, chosen.end));
      }
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kStoredFields, "making excerpts failed");
  }
}
