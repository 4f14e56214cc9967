// CSemaphore: counts posts; a wait takes one, sleeping until one is there.
//
// Any number of threads may post and wait at once. The semaphore owns nothing; whoever
// builds it keeps it alive until no thread can still post or wait on it, and keeps a
// bound external mutex alive as long as the semaphore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CMutex;

class CSemaphore {
 public:
  // Throws HierarchicalException "thre" 3 for a negative count.
  explicit CSemaphore(int32_t initialCount = 0);
  ~CSemaphore() = default;
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  // Adds one post and wakes one waiter. Throws "thre" 3 when the count would overflow.
  void Post();

  // The waits. Each fails with HierarchicalException "thre" 4 (when 1 Wait, 2 TimedWait,
  // 3 Immediate) when the semaphore is aborted at entry or becomes aborted during the
  // wait, even if Unabort follows before the waiter wakes. With an external mutex the
  // caller must hold it ("thre" 3 otherwise); it is given up completely while the wait
  // sleeps and held again, at its previous depth, when the wait returns or throws.
  void Wait();
  // Takes a post when one is there, without waiting.
  bool Immediate();
  // Waits at most the given time for a post; <= 0 behaves like Immediate. Time spent
  // getting the external mutex back does not count against the limit.
  bool TimedWait(int64_t microseconds);

  // Binds the semaphore to a mutex that callers hold around every call, so that the count
  // changes together with what that mutex guards, like a condition variable. Call it
  // before any thread uses the semaphore. Null returns to the internal lock.
  void SetExternalMutex(CMutex* mutex);

  // Makes every current and later wait fail until Unabort; posts keep counting.
  void Abort();
  void Unabort();

 private:
  enum class Mode { kBlock, kTimed, kTry };
  bool Take(Mode mode, int64_t microseconds, int32_t when);
  std::mutex& Guard();

  // Guards the fields below unless an external mutex is bound; then that mutex's own
  // state lock does, and waiters sleep on mChanged with it.
  std::mutex mOwnLock;
  std::condition_variable mChanged;
  CMutex* mExternal = nullptr;
  int32_t mCount;
  bool mAborted = false;
  // Counts aborts, so that a waiter whose wake-up comes after an Unabort still fails.
  uint64_t mAbortCount = 0;
};
