// CThread: a thread object that runs Run() on its own OS thread and disposes of itself.
//
// Build it with new, then call Start() once from any thread; from then on the object
// belongs to its own thread, which deletes it when Run() has returned. Before Start() it
// belongs to its creator, who may delete it. The owner slot, mutex and end semaphore
// stay the caller's; they must outlive the thread. An owner that waits for the end
// semaphore may destroy all three once it is posted (the thread touches nothing after the
// post); one that polls the slot may destroy the slot and mutex, not the semaphore.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

class CMutex;
class CSemaphore;

class CThread {
 public:
  // ownerSlot, when given, receives this object now (under mutex, when given) and is
  // cleared when the thread has ended or, for a thread never started, when the object is
  // deleted. endSemaphore, when given, is posted last, after the object was deleted.
  template <class T>
  CThread(T** ownerSlot, CMutex* mutex, CSemaphore* endSemaphore) {
    static_assert(std::is_base_of_v<CThread, T>, "an owner slot must point to a thread type");
    Attach(ownerSlot, ownerSlot ? static_cast<void*>(static_cast<T*>(this)) : nullptr,
           &AccessSlot<T>, mutex, endSemaphore);
  }
  CThread(std::nullptr_t, CMutex* mutex, CSemaphore* endSemaphore);
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the OS thread. Throws HierarchicalException "thre" 1 when the system cannot
  // create one (when 1, error: the system's error number; the object is then still the
  // caller's) or when the thread was started before (when 2).
  void Start();

  // Starts thread; from then on the object is its own (it disposes of itself when its body
  // ends). When Start throws, the object is destroyed and the failure goes on.
  template <class T>
  static T* Launch(std::unique_ptr<T> thread) {
    thread->Start();
    return thread.release();
  }

  // Suspends the calling thread; zero, negative or not-a-number return at once.
  static void Sleep(double seconds);

 protected:
  // The thread's body; its result is not used. An exception that leaves it is written to
  // stderr as one line and the thread is disposed of as after a normal return.
  virtual int Run() = 0;

  // Called on the thread once Run() has ended. This version, under the mutex (when any),
  // clears the owner slot (when it still holds this thread), then deletes the object and
  // last posts the end semaphore. Overrides do their own clean-up and then call this one;
  // they may hold GetMutex() while doing so (it is re-entrant), except on a thread with an
  // end semaphore, whose owner may destroy the mutex as soon as the post comes.
  virtual void DeleteAndClearExternalRef();

  // The mutex given at construction (may be null); derived classes guard their own
  // lists of threads with it.
  CMutex* GetMutex() const { return mMutex; }

 private:
  using SlotAccess = void (*)(void* slot, void* self, bool fill);

  template <class T>
  static void AccessSlot(void* slot, void* self, bool fill) {
    T** typed = static_cast<T**>(slot);
    if (fill) {
      *typed = static_cast<T*>(self);
    } else if (*typed == static_cast<T*>(self)) {
      *typed = nullptr;
    }
  }

  void Attach(void* slot, void* self, SlotAccess access, CMutex* mutex, CSemaphore* endSemaphore);
  void ClearSlotLocked();
  static void Body(CThread* thread) noexcept;

  void* mSlot = nullptr;       // the owner's T*, seen as void*
  void* mSlotValue = nullptr;  // this object as the T* stored in the slot
  SlotAccess mSlotAccess = nullptr;
  CMutex* mMutex = nullptr;
  CSemaphore* mEndSemaphore = nullptr;
  bool mStarted = false;
};
