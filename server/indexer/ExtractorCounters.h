// The extractor pool's shared figures and its sizing rule.
//
// Two process-wide counters that the pool's growth rule (Indexer::ExtractorNeeded) reads
// without a lock. They are changed only by atomic increment and decrement:
//
//   gAvailableExtractors: extractor threads that wait for work on the extractor command
//     queue. Raised by the indexer thread when it creates a thread, before starting it
//     (a new thread counts as available until its extractor process is launched), and by
//     an extractor thread each time it goes back to wait on the queue; lowered by an
//     extractor thread once its first launch has completed and each time it has taken a
//     command.
//   gUnprocessedExtractorResults: extractor results posted to the action queue that the
//     indexer thread has not handled yet. Raised by an extractor thread right before it
//     posts a result; lowered by the indexer thread once it has handled a "FileContent"
//     result.
//
// The indexer thread is the only one that starts extractor threads, so a figure it reads
// can only grow behind its back by threads it already counted.
#pragma once

#include <atomic>
#include <cstdint>

inline std::atomic<int32_t> gAvailableExtractors{0};
inline std::atomic<int32_t> gUnprocessedExtractorResults{0};

// The largest number of extractor threads the pool may start. fromParameters is the
// extractor count the daemon passed (0: none); fromPreference the ExtractorCount
// preference, used only when prefPresent and no count was passed. A choice outside 1 to
// 128 falls back to the machine: one thread fewer than it has processors, at least 1 and
// at most 12 (extraction also needs the indexer thread and the disk). processors: those
// online (KsOnlineProcessors, runtime/SystemFigures.h).
int32_t KsExtractorPoolSize(int32_t fromParameters, bool prefPresent, int32_t fromPreference,
                            int32_t processors);
