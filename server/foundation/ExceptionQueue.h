// ExceptionQueue: where a thread that gives up leaves its failure for the thread of its
// owner (the starter or the indexer), which logs it.
//
// The queue owns what it holds: a failure is moved in, moved out by the taker and freed
// when the taker is done with it, or with the queue when nobody took it (an aborted or
// destroyed queue), so no path needs to free one by hand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/HierarchicalException.h"
#include "foundation/CPipe.h"

using ExceptionQueue = CPipe<std::unique_ptr<std::exception>>;

// Leaves a copy of failure on queue with the giving-up thread's own level (classCode,
// what 100, when 1, error 0). Never throws: reporting a failure must not fail in turn, so
// a copy that cannot be queued (no memory, an aborted queue) is told on standard error,
// under threadName, the last place left to say it.
inline void KsQueueFailure(ExceptionQueue& queue, const HierarchicalException& failure,
                           uint32_t classCode, const char* threadName) {
  try {
    auto queued = std::make_unique<HierarchicalException>(failure);
    queued->AddLevel(classCode, 100, 1, 0);
    queue.Put(std::move(queued));
  } catch (...) {
    std::fprintf(stderr, "%s: a failure could not be queued: %s\n", threadName, failure.what());
  }
}
