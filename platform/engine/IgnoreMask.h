// Ignore masks of exact strings: the normalised form of a text under a mask (the
// Kestrun::kIgnore* bits) and the search of a normalised needle in an unnormalised subject
// with the subject's own positions. The search passes, the excerpts and the indexer's text
// filters share these, so a needle normalised once (Kestrun::ApplyIgnoreMaskToString)
// compares with every subject mapped by the table of the same mask. Built on ICU alone;
// docs/engine.md, "Ignore masks and exact strings", gives each bit's meaning.
//
// Threads: any. A table is immutable once built (its one stateful ICU object is behind a
// mutex of its own); CTorva's cache is shared by every thread and guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The text mapping of one ignore mask.
class CUnicodeMappingTable {
 public:
  // A subject mapped: the normalised code units, and for unit i the subject's code units
  // [from[i], to[i]) it came from. A unit made of several subject units (a composed
  // letter, a ligature, a run of blanks) points at all of them; units that a mask drops
  // leave no trace. Positions never decrease from one unit to the next.
  struct Mapped {
    std::u16string text;
    std::vector<uint32_t> from, to;
  };

  // Prefer CTorva::MappingTableForExactStringIgnoreMask, which keeps one table per mask.
  // Bits outside the six kIgnore* bits are ignored.
  explicit CUnicodeMappingTable(uint32_t ignoreMask);
  ~CUnicodeMappingTable();
  CUnicodeMappingTable(const CUnicodeMappingTable&) = delete;
  CUnicodeMappingTable& operator=(const CUnicodeMappingTable&) = delete;

  uint32_t IgnoreMask() const { return mMask; }

  // The normalised form of text (what ApplyIgnoreMaskToString gives).
  std::u16string Normalise(const std::u16string& text) const;
  // subject normalised, with where each unit came from.
  void Map(const std::u16string& subject, Mapped& mapped) const;

  // Whether subject, mapped, contains normalisedNeedle (a text already normalised under
  // the same mask). start and length, when given, receive the first occurrence in the
  // subject's code units, widened to whole source characters (a needle "ile" in "ﬁle"
  // under m begins at the ligature). An empty needle is found at 0 with length 0.
  bool FindMappedText(const std::u16string& subject, const std::u16string& normalisedNeedle,
                      size_t* start = nullptr, size_t* length = nullptr) const;

 private:
  struct Impl;
  uint32_t mMask;
  std::unique_ptr<Impl> mImpl;
};

class CTorva {
 public:
  // The table of ignoreMask, built once per mask and then shared. forSearch has no effect
  // (docs/engine.md): one form for needles and subjects alike. Throws HierarchicalException
  // "Kest" 14 when ICU cannot provide what the mask needs.
  static std::shared_ptr<const CUnicodeMappingTable> MappingTableForExactStringIgnoreMask(
      uint32_t ignoreMask, bool forSearch);
};
