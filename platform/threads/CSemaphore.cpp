/*
 * Counts posts and lets threads sleep until one can be taken. The three waits share Take,
 * differing in mode and in the number their exceptions carry. Guard picks the lock for the count
 * and the abort state, and sleeping waiters use that same lock.
 */
#include "threads/CSemaphore.h"

#include <chrono>
#include <limits>

#include "base/HierarchicalException.h"
#include "threads/CMutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longer limits are treated as no limit: the deadline could not be represented.
constexpr int64_t kLongestTimedWait = int64_t(100) * 365 * 24 * 3600 * 1000000;

}  // namespace

CSemaphore::CSemaphore(int32_t initialCount) : mCount(initialCount) {
  if (initialCount < 0) {
    throw HierarchicalException(KsClassCode("thre"), 3, 5, 0,
                                "a semaphore cannot start with a negative count");
  }
}

// With an external mutex this is its inner state lock, not its ownership, so a caller that already
// holds the mutex can post without blocking on itself.
std::mutex& CSemaphore::Guard() { return mExternal ? mExternal->mState : mOwnLock; }

void CSemaphore::Post() {
  std::lock_guard<std::mutex> lock(Guard());
  if (mCount == std::numeric_limits<int32_t>::max()) {
    throw HierarchicalException(KsClassCode("thre"), 3, 4, 0,
                                "a semaphore was posted more often than it can count");
  }
  ++mCount;
  // Under the lock: a waiter that wakes may destroy the semaphore right away.
  mChanged.notify_one();
}

void CSemaphore::Wait() { Take(Mode::kBlock, 0, 1); }

bool CSemaphore::Immediate() { return Take(Mode::kTry, 0, 3); }

bool CSemaphore::TimedWait(int64_t microseconds) {
  if (microseconds <= 0) return Take(Mode::kTry, 0, 2);
  if (microseconds >= kLongestTimedWait) return Take(Mode::kBlock, 0, 2);
  return Take(Mode::kTimed, microseconds, 2);
}

bool CSemaphore::Take(Mode mode, int64_t microseconds, int32_t when) {
  // Fixed once, before the loop, so that repeated wake-ups do not extend the limit.
  const Clock::time_point deadline = mode == Mode::kTimed
                                         ? Clock::now() + std::chrono::microseconds(microseconds)
                                         : Clock::time_point();
  std::unique_lock<std::mutex> lock(Guard());
  if (mExternal && !mExternal->HeldByCallerLocked()) {
    throw HierarchicalException(KsClassCode("thre"), 3, when, 0,
                                "a semaphore wait was called without holding its mutex");
  }
  // If this is 4 and Abort then Unabort run during the sleep, mAborted is false again but the
  // count is 5, and the wait still fails.
  const uint64_t abortsAtEntry = mAbortCount;
  for (;;) {
    if (mAborted || mAbortCount != abortsAtEntry) {
      throw HierarchicalException(KsClassCode("thre"), 4, when, 0);
    }
    // Tested after the abort, so a failing wait takes no post, and before the deadline, so a post
    // that arrives just as time runs out is still taken.
    if (mCount > 0) {
      --mCount;
      return true;
    }
    if (mode == Mode::kTry) return false;
    if (mode == Mode::kTimed && Clock::now() >= deadline) return false;
    // Releasing the external mutex and starting to sleep happen under the same lock
    // that Post takes, so no post can slip in between.
    const int32_t depth = mExternal ? mExternal->ReleaseAllLocked() : 0;
    // The result of the wait is not needed: after a post, an abort, a timeout or a spurious
    // wake-up the loop examines the state afresh.
    if (mode == Mode::kTimed) {
      mChanged.wait_until(lock, deadline);
    } else {
      mChanged.wait(lock);
    }
    // Must come before the next pass, because every return and throw there promises the caller its
    // mutex at the old depth.
    if (mExternal) mExternal->RestoreLocked(lock, depth);
  }
}

void CSemaphore::SetExternalMutex(CMutex* mutex) { mExternal = mutex; }

void CSemaphore::Abort() {
  std::lock_guard<std::mutex> lock(Guard());
  mAborted = true;
  ++mAbortCount;
  mChanged.notify_all();
}

void CSemaphore::Unabort() {
  std::lock_guard<std::mutex> lock(Guard());
  // mAbortCount is left alone, since sleeping waiters still compare against it.
  mAborted = false;
}
