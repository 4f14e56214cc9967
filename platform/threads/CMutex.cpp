/*
 * Builds a re-entrant mutex from a plain mutex and a condition variable. mState is held only while
 * the fields are read or changed; ownership itself is mDepth above 0 together with mOwner, so a
 * long hold does not block mState.
 */
#include "threads/CMutex.h"

#include "base/HierarchicalException.h"

void CMutex::Lock() {
  std::unique_lock<std::mutex> state(mState);
  const std::thread::id me = std::this_thread::get_id();
  if (mDepth > 0 && mOwner == me) {
    ++mDepth;
    return;
  }
  mFree.wait(state, [this] { return mDepth == 0; });
  mOwner = me;
  mDepth = 1;
}

void CMutex::Unlock() {
  std::lock_guard<std::mutex> state(mState);
  if (!HeldByCallerLocked()) {
    throw HierarchicalException(KsClassCode("thre"), 2, 1, 0,
                                "a thread released a mutex it does not hold");
  }
  if (--mDepth == 0) {
    mOwner = std::thread::id();
    // Notified under mState so that a thread that takes the mutex next may destroy it
    // as soon as it is done, without this call still touching it.
    mFree.notify_one();
  }
}

bool CMutex::HeldByCallerLocked() const {
  return mDepth > 0 && mOwner == std::this_thread::get_id();
}

// Gives up all levels at once, say 3, and returns that number for RestoreLocked to put back after
// the sleep.
int32_t CMutex::ReleaseAllLocked() {
  const int32_t depth = mDepth;
  mDepth = 0;
  mOwner = std::thread::id();
  mFree.notify_one();
  return depth;
}

void CMutex::RestoreLocked(std::unique_lock<std::mutex>& state, int32_t depth) {
  // The wait lets go of mState, so the current owner can unlock meanwhile.
  mFree.wait(state, [this] { return mDepth == 0; });
  mOwner = std::this_thread::get_id();
  mDepth = depth;
}

StMutexLocker::StMutexLocker(CMutex* mutex) : mMutex(mutex) {
  if (mMutex) mMutex->Lock();
}

StMutexLocker::~StMutexLocker() {
  if (mMutex) mMutex->Unlock();
}

void StMutexLocker::ChangeMutex(CMutex* other) {
  Unlock();
  if (other) other->Lock();
  mMutex = other;
}

void StMutexLocker::Unlock() {
  CMutex* held = mMutex;
  // Cleared first, so the destructor does not unlock a second time.
  mMutex = nullptr;
  if (held) held->Unlock();
}
