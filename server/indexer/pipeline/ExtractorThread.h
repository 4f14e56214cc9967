// ExtractorThread: one thread of the extractor pool, driving one extractor process.
//
// The pool's two process-wide counters, read by its growth rule (Indexer::ExtractorNeeded)
// without a lock and changed only by atomic increment and decrement:
//
//   sAvailableExtractors: extractor threads that wait for work on the extractor command
//     queue. Raised by the indexer thread when it creates a thread, before starting it
//     (a new thread counts as available until its extractor process is launched), and by
//     an extractor thread each time it goes back to wait on the queue; lowered by an
//     extractor thread once its first launch has completed and each time it has taken a
//     command.
//   sUnprocessedExtractorResults: extractor results posted to the action queue that the
//     indexer thread has not handled yet. Raised by an extractor thread right before it
//     posts a result; lowered by the indexer thread once it has handled a "FileContent"
//     result.
//
// The indexer thread is the only one that starts extractor threads, so a figure it reads
// can only grow behind its back by threads it already counted.
#pragma once

#include <atomic>
#include <cstdint>

class ExtractorThread {
 public:
  static inline std::atomic<int32_t> sAvailableExtractors{0};
  static inline std::atomic<int32_t> sUnprocessedExtractorResults{0};
};
