// CPipe<T>: the first-in first-out queue through which the server's threads hand work to
// each other, with a blocking take, a timed take and an abort that releases every waiter.
//
// Any number of threads may put and take at once. The pipe owns the items in its queue:
// they are moved in by Put, moved out by a take, and destroyed with the pipe or by Abort,
// so that an owning item (an XMLTree, a unique_ptr) frees what it holds and a bare pointer
// is dropped without freeing. The owner aborts the pipe and stops the threads that use it
// before destroying it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

#include "base/HierarchicalException.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"

template <class T>
class CPipe {
 public:
  // A negative capacity (-1 by convention) never makes a putter wait.
  explicit CPipe(int32_t capacity) : mCapacity(capacity) {
    mAvailable.SetExternalMutex(&mMutex);
    mSpace.SetExternalMutex(&mMutex);
  }
  ~CPipe() = default;
  CPipe(const CPipe&) = delete;
  CPipe& operator=(const CPipe&) = delete;

  // Queues the item and wakes one taker. When that fills the pipe beyond its capacity, waits
  // until a take brings it back to the capacity; the item is queued meanwhile. Throws
  // HierarchicalException "thre" 5 (when 15) when the pipe is or becomes aborted.
  // The item is the pipe's from the call on: it is destroyed when the put fails.
  void Put(T item) {
    StMutexLocker locker(&mMutex);
    if (mAborted) throw AbortedFailure(kPutFailure);
    mItems.push_back(std::move(item));
    try {
      mAvailable.Post();
    } catch (...) {
      // Whatever the post throws, the queue must not keep an item nobody was told of.
      mItems.pop_back();
      throw;
    }
    if (mCapacity >= 0 && mItems.size() > size_t(mCapacity)) {
      ++mBlockedPutters;
      try {
        WaitOn([this] { mSpace.Wait(); }, kPutFailure);
      } catch (...) {
        // Whatever ends the wait, this putter no longer waits: the counts must say so.
        --mBlockedPutters;
        mReleasedPutters = std::min(mReleasedPutters, mBlockedPutters);
        throw;
      }
      --mBlockedPutters;
      --mReleasedPutters;
    }
  }

  // How many items wait; already out of date when another thread puts or takes.
  size_t Count() {
    StMutexLocker locker(&mMutex);
    return mItems.size();
  }

  // Waits without limit for an item, moves the oldest to *out and removes it. Throws
  // "thre" 5 (when 16) when the pipe is or becomes aborted.
  void Get(T* out) {
    StMutexLocker locker(&mMutex);
    if (mAborted) throw AbortedFailure(kGetFailure);
    WaitOn([this] { mAvailable.Wait(); }, kGetFailure);
    TakeFront(out);
  }

  // Like Get, but gives up after the given time: 0 only looks, a negative value returns
  // false at once without looking, not even at whether the pipe is aborted. False leaves
  // the pipe unchanged.
  bool TimedGet(T* out, long long microseconds) {
    if (microseconds < 0) return false;
    StMutexLocker locker(&mMutex);
    if (mAborted) throw AbortedFailure(kGetFailure);
    const bool taken = WaitOn(
        [this, microseconds] {
          return microseconds == 0 ? mAvailable.Immediate() : mAvailable.TimedWait(microseconds);
        },
        kGetFailure);
    if (!taken) return false;
    TakeFront(out);
    return true;
  }

  // Destroys every queued item, marks the pipe aborted and makes every current and later
  // Put, Get and TimedGet fail.
  void Abort() {
    StMutexLocker locker(&mMutex);
    if (!mAborted) {
      // Takes back the posts of the dropped items (and any pending space post), so that
      // the counts match the now empty queue once Unabort lifts the abort.
      while (mAvailable.Immediate()) {
      }
      while (mSpace.Immediate()) {
      }
    }
    mItems.clear();
    mReleasedPutters = 0;  // the posts were taken back; every waiter now fails instead
    mAborted = true;
    mAvailable.Abort();
    mSpace.Abort();
  }

  // Lifts an abort: the empty pipe accepts puts and takes again. Threads that were waiting
  // when Abort came still fail.
  void Unabort() {
    StMutexLocker locker(&mMutex);
    mAborted = false;
    mAvailable.Unabort();
    mSpace.Unabort();
  }

 private:
  static constexpr int32_t kPutFailure = 15;
  static constexpr int32_t kGetFailure = 16;

  static HierarchicalException AbortedFailure(int32_t when) {
    return HierarchicalException(KsClassCode("thre"), 5, when, 0);
  }

  // Runs a semaphore wait, turning the semaphore's abort into the pipe's own failure.
  template <class Wait>
  static auto WaitOn(Wait wait, int32_t when) {
    try {
      return wait();
    } catch (const HierarchicalException& e) {
      if (e.FirstIs(KsClassCode("thre"), 4)) throw AbortedFailure(when);
      throw;
    }
  }

  // Called with the mutex held, after a post was taken from mAvailable.
  void TakeFront(T* out) {
    try {
      *out = std::move(mItems.front());
    } catch (...) {
      // Whatever the move out throws, the item stays queued, so its post must too.
      mAvailable.Post();
      throw;
    }
    mItems.pop_front();
    // Each putter that pushed the pipe beyond its capacity waits for a post of its own, so
    // release one per take while the pipe is back at or below its capacity and some
    // putter still waits unreleased.
    if (mCapacity >= 0 && mItems.size() <= size_t(mCapacity) &&
        mBlockedPutters > mReleasedPutters) {
      ++mReleasedPutters;
      mSpace.Post();
    }
  }

  int32_t mCapacity;
  std::deque<T> mItems;
  CMutex mMutex;
  CSemaphore mAvailable;
  CSemaphore mSpace;
  bool mAborted = false;
  int32_t mBlockedPutters = 0;   // putters waiting for space
  int32_t mReleasedPutters = 0;  // of those, how many a take has posted for already
};
