// CMutex: a re-entrant mutex; StMutexLocker: holds one for a scope.
//
// Any thread may use a CMutex; the thread that locks it owns it until it has unlocked it
// as often as it locked it. The owner of a CMutex (usually the object whose fields it
// guards) must keep it alive while any thread may still lock it. A StMutexLocker belongs
// to the one thread that built it and never owns the mutex it points at.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CSemaphore;

class CMutex {
 public:
  CMutex() = default;
  ~CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Waits until no other thread holds the mutex; a thread that already holds it only
  // adds one level.
  void Lock();
  // Removes one level; the mutex is free again when the last level is gone. Throws
  // HierarchicalException "thre" 2 when the calling thread does not hold the mutex.
  void Unlock();

 private:
  // A semaphore bound to this mutex gives up every level of its waiter while it sleeps
  // and restores them afterwards. Each of these is called with mState held.
  friend class CSemaphore;
  bool HeldByCallerLocked() const;
  int32_t ReleaseAllLocked();
  void RestoreLocked(std::unique_lock<std::mutex>& state, int32_t depth);

  std::mutex mState;  // guards mOwner and mDepth; held only for short steps, never while waiting
                      // for the owner
  std::condition_variable mFree;  // signalled when mDepth drops to 0
  std::thread::id mOwner;
  int32_t mDepth = 0;
};

// Locks the given mutex (null: none) for the lifetime of the locker.
class StMutexLocker {
 public:
  explicit StMutexLocker(CMutex* mutex);
  ~StMutexLocker();
  StMutexLocker(const StMutexLocker&) = delete;
  StMutexLocker& operator=(const StMutexLocker&) = delete;

  // Unlocks the current mutex (if any), then locks the other one (null: none). The old
  // lock is given up first so that switching never holds two mutexes at once.
  void ChangeMutex(CMutex* other);
  // Unlocks early; the locker then holds nothing.
  void Unlock();

 private:
  CMutex* mMutex;
};
