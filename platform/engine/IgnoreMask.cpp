// The ignore-mask tables (IgnoreMask.h) and Kestrun::ApplyIgnoreMaskToString.
//
// A text is cut into normalisation segments: a segment starts at each character before
// which NFC, NFD and NFKC all have a boundary (so a letter keeps its combining marks, and
// a half-width katakana its half-width voiced mark). Every step of a mask works inside
// one segment, so mapping segment by segment gives the same text as mapping the whole,
// and each normalised unit knows the segment it came from. Runs of blanks are the one
// step across segments, done last over the joined result.
//
// Threads: any; see IgnoreMask.h.
#include "engine/IgnoreMask.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <array>
#include <map>
#include <string>
#include <unordered_map>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "engine/KestrunWords.h"
#include "threads/CMutex.h"

namespace {

// The "when" of an ignore-mask table that cannot be built: the search's
// (kestrun::when::kSearch), since the tables are built for searches.
constexpr int32_t kWhenIgnoreMask = 30;

constexpr uint32_t kKnownBits = Kestrun::kIgnoreCase | Kestrun::kIgnoreDiacritics |
                                Kestrun::kIgnorePunctuation | Kestrun::kIgnoreBlankRuns |
                                Kestrun::kIgnoreCompatibility | Kestrun::kIgnoreKanaWidth;

// An ASCII character whose mapping is not a single unit (none today; kept general so
// that the table below is only ever a cache of the slow path).
constexpr int32_t kAsciiSlow = -2;
constexpr int32_t kAsciiDropped = -1;

[[noreturn]] void FailICU(UErrorCode status, const std::string& what) {
  throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestSearchError, kWhenIgnoreMask,
                              int32_t(status), what + ": " + u_errorName(status));
}

}  // namespace

struct CUnicodeMappingTable::Impl {
  explicit Impl(uint32_t mask);

  // Applies every step of the mask but the blank runs to one segment.
  void MapSegment(icu::UnicodeString& segment) const;
  bool BoundaryBefore(UChar32 c) const {
    return c < 0x80 ||
           (nfc->hasBoundaryBefore(c) && nfd->hasBoundaryBefore(c) && nfkc->hasBoundaryBefore(c));
  }
  // Maps subject; origins may be null when only the text is wanted.
  void Run(const std::u16string& subject, std::u16string& out, Mapped* origins) const;

  uint32_t mask;
  const icu::Normalizer2* nfc = nullptr;
  const icu::Normalizer2* nfd = nullptr;
  const icu::Normalizer2* nfkc = nullptr;
  const icu::Normalizer2* compose = nullptr;  // NFKC under m, else NFC
  // ICU transliterators keep state while they run: one run at a time.
  std::unique_ptr<icu::Transliterator> kana;
  mutable CMutex kanaMutex;
  // The mapping of each ASCII character alone (most text), from MapSegment itself.
  std::array<int32_t, 128> ascii{};
};

CUnicodeMappingTable::Impl::Impl(uint32_t m) : mask(m) {
  UErrorCode status = U_ZERO_ERROR;
  const kestrun::Normalizers& shared = kestrun::SharedNormalizers();
  nfc = shared.nfc;
  nfd = shared.nfd;
  nfkc = shared.nfkc;
  if (nfc == nullptr) {
    FailICU(U_MISSING_RESOURCE_ERROR, "the Unicode normalisation data is missing");
  }
  compose = (mask & Kestrun::kIgnoreCompatibility) != 0 ? nfkc : nfc;
  if ((mask & Kestrun::kIgnoreKanaWidth) != 0) {
    kana.reset(icu::Transliterator::createInstance("Katakana-Hiragana", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !kana) {
      FailICU(status, "the Katakana-Hiragana transliterator is missing");
    }
  }
  for (UChar32 c = 0; c < 0x80; ++c) {
    icu::UnicodeString one(c);
    MapSegment(one);
    ascii[size_t(c)] = one.isEmpty() ? kAsciiDropped : one.length() == 1 ? one[0] : kAsciiSlow;
  }
}

void CUnicodeMappingTable::Impl::MapSegment(icu::UnicodeString& s) const {
  UErrorCode status = U_ZERO_ERROR;
  // Canonically equal texts must compare equal whatever the mask.
  s = compose->normalize(s, status);
  if ((mask & Kestrun::kIgnoreKanaWidth) != 0) {
    // Width: exactly the <wide> and <narrow> compatibility mappings (full-width Latin,
    // half-width katakana and their voiced marks), not the rest of NFKC, which is m's.
    icu::UnicodeString folded;
    for (int32_t i = 0; i < s.length();) {
      const UChar32 c = s.char32At(i);
      const int32_t type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
      icu::UnicodeString decomposition;
      if ((type == U_DT_WIDE || type == U_DT_NARROW) &&
          nfkc->getRawDecomposition(c, decomposition)) {
        folded += decomposition;
      } else {
        folded += c;
      }
      i += U16_LENGTH(c);
    }
    s = compose->normalize(folded, status);
    StMutexLocker lock(&kanaMutex);
    kana->transliterate(s);
  }
  if ((mask & Kestrun::kIgnoreCase) != 0) {
    s.foldCase(U_FOLD_CASE_DEFAULT);
    s = compose->normalize(s, status);
  }
  if ((mask & Kestrun::kIgnoreDiacritics) != 0) {
    const icu::UnicodeString decomposed = nfd->normalize(s, status);
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
      const UChar32 c = decomposed.char32At(i);
      if (u_charType(c) != U_NON_SPACING_MARK) {
        bare += c;
      }
      i += U16_LENGTH(c);
    }
    s = compose->normalize(bare, status);
  }
  if ((mask & Kestrun::kIgnorePunctuation) != 0) {
    icu::UnicodeString kept;
    for (int32_t i = 0; i < s.length();) {
      const UChar32 c = s.char32At(i);
      if ((U_GET_GC_MASK(c) & U_GC_P_MASK) == 0) {
        kept += c;
      }
      i += U16_LENGTH(c);
    }
    s = kept;
  }
  if (U_FAILURE(status)) {
    // Only a failed allocation gets here; a text silently left unmapped would compare
    // wrongly.
    FailICU(status, "normalising a text failed");
  }
}

void CUnicodeMappingTable::Impl::Run(const std::u16string& subject, std::u16string& out,
                                     Mapped* origins) const {
  out.clear();
  if (origins != nullptr) {
    origins->from.clear();
    origins->to.clear();
  }
  const bool blankRuns = (mask & Kestrun::kIgnoreBlankRuns) != 0;
  bool afterBlank = false;  // the last unit out is the space of a run of blanks
  auto emit = [&](const char16_t* units, size_t count, uint32_t from, uint32_t to) {
    for (size_t i = 0; i < count;) {
      char32_t c = units[i];
      size_t n = 1;
      if (U16_IS_LEAD(units[i]) && i + 1 < count && U16_IS_TRAIL(units[i + 1])) {
        c = char32_t(U16_GET_SUPPLEMENTARY(units[i], units[i + 1]));
        n = 2;
      }
      if (blankRuns && u_isUWhiteSpace(UChar32(c))) {
        if (afterBlank) {
          if (origins != nullptr) origins->to.back() = to;
        } else {
          out.push_back(u' ');
          if (origins != nullptr) {
            origins->from.push_back(from);
            origins->to.push_back(to);
          }
          afterBlank = true;
        }
      } else {
        out.append(units + i, n);
        if (origins != nullptr) {
          origins->from.insert(origins->from.end(), n, from);
          origins->to.insert(origins->to.end(), n, to);
        }
        afterBlank = false;
      }
      i += n;
    }
  };

  // Single characters recur; most texts are made of a few hundred distinct ones.
  std::unordered_map<UChar32, std::u16string> memo;
  const int32_t size = int32_t(subject.size());
  const char16_t* units = subject.data();
  int32_t i = 0;
  while (i < size) {
    const int32_t start = i;
    UChar32 c;
    U16_NEXT(units, i, size, c);
    const UChar32 first = c;
    int32_t end = i;
    while (end < size) {
      int32_t next = end;
      U16_NEXT(units, next, size, c);
      if (BoundaryBefore(c)) break;
      end = next;
    }
    i = end;
    const bool single = end - start == U16_LENGTH(first);
    if (single && first < 0x80 && ascii[size_t(first)] != kAsciiSlow) {
      if (ascii[size_t(first)] != kAsciiDropped) {
        const char16_t unit = char16_t(ascii[size_t(first)]);
        emit(&unit, 1, uint32_t(start), uint32_t(end));
      }
      continue;
    }
    if (single) {
      auto found = memo.find(first);
      if (found == memo.end()) {
        icu::UnicodeString one(first);
        MapSegment(one);
        found = memo.emplace(first, std::u16string(one.getBuffer(), size_t(one.length()))).first;
      }
      emit(found->second.data(), found->second.size(), uint32_t(start), uint32_t(end));
      continue;
    }
    icu::UnicodeString segment(units + start, end - start);
    MapSegment(segment);
    emit(segment.getBuffer(), size_t(segment.length()), uint32_t(start), uint32_t(end));
  }
}

CUnicodeMappingTable::CUnicodeMappingTable(uint32_t ignoreMask)
    : mMask(ignoreMask & kKnownBits), mImpl(std::make_unique<Impl>(mMask)) {}

CUnicodeMappingTable::~CUnicodeMappingTable() = default;

std::u16string CUnicodeMappingTable::Normalise(const std::u16string& text) const {
  std::u16string out;
  mImpl->Run(text, out, nullptr);
  return out;
}

void CUnicodeMappingTable::Map(const std::u16string& subject, Mapped& mapped) const {
  mImpl->Run(subject, mapped.text, &mapped);
}

bool CUnicodeMappingTable::FindMappedText(const std::u16string& subject,
                                          const std::u16string& normalisedNeedle, size_t* start,
                                          size_t* length) const {
  if (normalisedNeedle.empty()) {
    if (start != nullptr) *start = 0;
    if (length != nullptr) *length = 0;
    return true;
  }
  Mapped mapped;
  Map(subject, mapped);
  const size_t at = mapped.text.find(normalisedNeedle);
  if (at == std::u16string::npos) {
    return false;
  }
  const size_t from = mapped.from[at];
  const size_t to = mapped.to[at + normalisedNeedle.size() - 1];
  if (start != nullptr) *start = from;
  if (length != nullptr) *length = to - from;
  return true;
}

std::shared_ptr<const CUnicodeMappingTable> CTorva::MappingTableForExactStringIgnoreMask(
    uint32_t ignoreMask, bool /*forSearch*/) {
  static CMutex mutex;
  static std::map<uint32_t, std::shared_ptr<const CUnicodeMappingTable>> tables;
  const uint32_t mask = ignoreMask & kKnownBits;
  StMutexLocker lock(&mutex);
  std::shared_ptr<const CUnicodeMappingTable>& table = tables[mask];
  if (!table) {
    table = std::make_shared<const CUnicodeMappingTable>(mask);
  }
  return table;
}

std::u16string Kestrun::ApplyIgnoreMaskToString(const std::u16string& text, uint32_t ignoreMask,
                                                bool forSearch) {
  return CTorva::MappingTableForExactStringIgnoreMask(ignoreMask, forSearch)->Normalise(text);
}
