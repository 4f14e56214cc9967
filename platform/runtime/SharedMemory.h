// Shared-memory segments that carry one extracted text from the extractor process to the
// indexer: the extractor writes a segment once and hands its name over; the indexer copies
// it out and removes the name, so a segment lives only between the two. Names are
// "/ks-<uid>-<reader>-<writer>-<number>-<counter>" (the user, the process the text is for,
// the writing process, its extractor number and a counter of the writer), which lets a new
// extractor find the segments that nobody will ever read: those whose reader has ended. A
// writer that ends does not orphan its segments: its last results may still wait in the
// reader's queue.
//
// Threads: free functions, any thread; the counter is atomic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/HierarchicalException.h"

namespace shared_memory_error {

// what of a "shm " level; error is the system's error number.
inline constexpr uint32_t kClass = KsClassCode("shm ");
inline constexpr int32_t kCreate = 1;  // shm_open(O_CREAT|O_EXCL), ftruncate, write
inline constexpr int32_t kOpen = 2;    // no such segment, or not ours to read
inline constexpr int32_t kRead = 3;    // fstat or read of an open segment
inline constexpr int32_t kTooLarge = 4;

}  // namespace shared_memory_error

// Creates a new segment (exclusively, mode 0600) holding bytes for the process reader and
// returns its name. The segment stays until a reader takes it (KsTakeSharedMemory) or,
// once reader has ended, a later process of this user removes it
// (KsRemoveDeadSharedMemory). A failure removes what was created and throws "shm " kCreate.
std::string KsCreateSharedMemory(int32_t reader, int32_t number, std::string_view bytes);

// Opens the segment read-only, removes its name and returns a copy of its bytes. Throws
// "shm " kOpen when there is no such segment, kRead when it cannot be read, kTooLarge when
// it holds more than maxBytes; the name is removed whenever the segment could be opened,
// so a segment never outlives its reader.
std::string KsTakeSharedMemory(const std::string& name, uint64_t maxBytes);

// Removes a segment's name (a writer whose reader will never come); false when there was
// none. Never throws.
bool KsRemoveSharedMemory(const std::string& name);

// The name prefix of this user's segments, "ks-<uid>-" (without the leading slash).
std::string KsSharedMemoryUserPrefix();

// Removes this user's segments whose reader no longer runs; returns how many. Never throws.
int KsRemoveDeadSharedMemory();

// Removes the segments that writer, now ended, made for this process, except those named
// in sent (which its results handed over); returns how many. Never throws.
int KsRemoveUnsentSharedMemory(int32_t writer, const std::unordered_set<std::string>& sent);
