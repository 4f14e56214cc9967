// FileRefDecision: what the index needs for one file the crawler reported, decided from
// the file's facts, the document the index holds for its path (if any) and the crawl step
// that reported it: nothing, its name only, its contents (an extraction), new dates only
// in the stored record, or a count for the contents phase of a first indexing.
//
// Dates and sizes are compared in the form the document-data record stores them
// (DocDataRecord::StoredDate, StoredSize): a file of 2 GiB or more, or dated after 2038,
// would otherwise never equal its stored self and be extracted again on every update.
//
// Threads: a pure function; the indexer thread calls it.
#pragma once

#include <cstdint>

namespace file_ref {

// The facts of the decision.
struct Facts {
  // The file as reported (dates in seconds since 1970, size in bytes).
  int64_t modified = 0;
  int64_t attributesChanged = 0;
  int64_t size = 0;
  bool extractable = false;  // after the ignore lists
  // The document the index holds for the path, when found; its record's values as
  // decoded (already in stored form).
  bool found = false;
  int64_t storedModified = 0;
  int64_t storedAttributesChanged = 0;
  int64_t storedSize = 0;
  bool storedContents = false;  // the document was indexed with its contents
  // Whether a change of the attribute date alone counts (an index of version 2.2 or later
  // without "IgnoreAttributesModificationDate").
  bool attributeDateCounts = false;
  // The crawl step that reported the file: its phase, and whether its location's file
  // types are those it was last indexed with. headIsLocationStep: the crawl queue's head is
  // a location step (a file reported without one governs nothing new).
  int32_t phase = 0;
  bool fileTypesUnchanged = true;
  bool headIsLocationStep = true;
};

// What a "keep" or "drop" of stored contents says in the per-file log.
enum class ContentsNote { kNone, kKept, kDropped };

struct Outcome {
  bool nameOnly = false;    // add the document by its name and metadata
  bool extraction = false;  // queue an extraction of its contents
  bool datesOnly = false;   // rewrite the stored record's dates and size in place
  bool existed = false;     // the index's document is replaced
  bool countedForContentsPhase = false;
  bool rawFile = false;  // keep a copy of the raw file with the name-only document
  bool changed = false;  // the found document differs in dates or size
  ContentsNote contentsNote = ContentsNote::kNone;

  bool operator==(const Outcome&) const = default;
};

Outcome Decide(const Facts& facts);

}  // namespace file_ref
