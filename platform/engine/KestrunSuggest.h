// The word suggestions of Kestrun::SuggestWords and SuggestQuery (KestrunSuggest.cpp):
// the bounded edit distance and the scan of the index's words, declared here so that the
// engine's tests can check them with a small scan cap. Includes Xapian, so only the
// engine's sources and tests include it.
//
// Threads: pure functions of their arguments; the caller holds the engine's mutex while
// a database is scanned.
#pragma once

#include <xapian.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

// At most this many index terms are examined per suggestion call, over all fields: an
// edit-distance search reads every word of a field, and a large index holds millions.
inline constexpr int64_t kMaxSuggestionScanTerms = 200000;

// The edit distance of a and b in code points: insertions, deletions, substitutions and
// transpositions of two neighbours each cost 1 (optimal string alignment). bound + 1 when
// the distance exceeds bound (the work stops there). prefixOfB: the least distance
// between a and any beginning of b (how far b is from completing a).
int32_t EditDistance(std::u32string_view a, std::u32string_view b, int32_t bound,
                     bool prefixOfB = false);

struct Suggestion {
  std::string word;       // the term without its field prefix (UTF-8)
  int64_t frequency = 0;  // (document, field) pairs holding it, over the fields scanned
  int32_t distance = 0;
  double score = 0.0;  // frequency / (1 + distanceRankFactor x distance)
};

// The words of db's fields in fieldMask (bit i: field i) within maxEditDistance of
// partial (a lower-cased NFC word; startingWith: of a beginning of the word), best score
// first (then nearer, then alphabetical), at most count. Scans at most scanCap terms.
std::vector<Suggestion> SuggestFromIndex(Xapian::Database& db, const std::string& partial,
                                         bool startingWith, int32_t maxEditDistance, int32_t count,
                                         float distanceRankFactor, uint32_t fieldMask,
                                         int64_t scanCap);

}  // namespace kestrun
