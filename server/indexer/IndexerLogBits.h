// The option bits of the indexer log. The log's category word (CLogFile::SetCategory)
// holds them, and a line that belongs to a bit is written only while that bit is on. The
// indexer sets kDefault when it opens its log; tests set what they read back.
#pragma once

#include <cstdint>

#include "runtime/CLogFile.h"

namespace indexer_log {

inline constexpr uint32_t kConnections = 0x01;  // threads and query connections, start and end
inline constexpr uint32_t kProgress = 0x04;     // the periodic progress line
// Extractions that took over 10 s; the bit is the progress line's too.
inline constexpr uint32_t kSlowExtractions = 0x04;
inline constexpr uint32_t kDocumentFields = 0x08;  // the fields of each document added
inline constexpr uint32_t kDocumentsAdded = 0x10;  // each document added with its contents
inline constexpr uint32_t kFiles = 0x20;           // per-file decisions, extraction-queue removals
inline constexpr uint32_t kPhases = 0x40;          // phases, location crawls, commits, statistics
inline constexpr uint32_t kLinks = 0x80;           // the crawler and extractor links
inline constexpr uint32_t kExtractionQueue = 0x200;  // timed per-file and extraction-queue lines
inline constexpr uint32_t kSearchTiming = 0x800;     // the duration of each search and pass
inline constexpr uint32_t kQueries = 0x1000;         // the text of each search query built
inline constexpr uint32_t kDefault = 0xC5;

// Whether log exists and has bit on.
inline bool Enabled(const CLogFile* log, uint32_t bit) {
  return log != nullptr && (log->GetCategory() & bit) != 0;
}

}  // namespace indexer_log
