#include "threads/CThread.h"

#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "base/HierarchicalException.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"

namespace {

// Beyond this a sleep is clamped: the duration could not be represented.
constexpr double kLongestSleepSeconds = 100.0 * 365 * 24 * 3600;

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : type.name();
  std::free(readable);
  return name;
}

// One line, written with one call so that lines of several threads do not mix.
void ReportOnStderr(const std::string& threadName, const char* what, const char* detail) {
  std::fprintf(stderr, "thread %s %s: %s\n", threadName.c_str(), what, detail);
}

// Called inside a catch block only.
void ReportCurrentFailure(const std::string& threadName, const char* what) noexcept {
  try {
    ReportOnStderr(threadName, what, CurrentHierarchicalException().what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread %s %s (the failure could not be described: %s)\n",
                 threadName.c_str(), what, e.what());
  }
}

}  // namespace

CThread::CThread(std::nullptr_t, CMutex* mutex, CSemaphore* endSemaphore) {
  Attach(nullptr, nullptr, nullptr, mutex, endSemaphore);
}

void CThread::Attach(void* slot, void* self, SlotAccess access, CMutex* mutex,
                     CSemaphore* endSemaphore) {
  mMutex = mutex;
  mEndSemaphore = endSemaphore;
  if (slot) {
    StMutexLocker locker(mMutex);
    access(slot, self, true);
    mSlot = slot;
    mSlotValue = self;
    mSlotAccess = access;
  }
}

CThread::~CThread() {
  // Reached with a slot only for a thread that never ran: a finished thread cleared it
  // before deleting itself, and its owner may have destroyed the mutex since.
  if (mSlot) {
    try {
      StMutexLocker locker(mMutex);
      ClearSlotLocked();
    } catch (...) {
      ReportCurrentFailure(TypeName(typeid(*this)), "could not clear its owner slot");
    }
  }
}

void CThread::ClearSlotLocked() {
  if (!mSlot) return;
  mSlotAccess(mSlot, mSlotValue, false);
  mSlot = nullptr;
}

void CThread::Start() {
  if (mStarted) {
    throw HierarchicalException(KsClassCode("thre"), 1, 2, 0, "a thread was started a second time");
  }
  mStarted = true;
  try {
    // Detached: the thread disposes of itself and nobody joins it. Nothing of this
    // object may be touched after the constructor returns, as it may be gone already.
    std::thread(&CThread::Body, this).detach();
  } catch (const std::system_error& e) {
    mStarted = false;
    throw HierarchicalException(
        KsClassCode("thre"), 1, 1, e.code().value(),
        std::string("the system could not start a new thread: ") + e.what());
  }
}

void CThread::Body(CThread* thread) noexcept {
  const std::string name = TypeName(typeid(*thread));
  try {
    thread->Run();
  } catch (...) {
    ReportCurrentFailure(name, "ended with an unhandled failure");
  }
  try {
    thread->DeleteAndClearExternalRef();
  } catch (...) {
    ReportCurrentFailure(name, "could not be disposed of after it ended");
  }
}

void CThread::DeleteAndClearExternalRef() {
  CSemaphore* endSemaphore = mEndSemaphore;
  {
    StMutexLocker locker(mMutex);
    ClearSlotLocked();
  }
  delete this;
  // Posted last, once this thread no longer touches the mutex or the object: an owner that
  // has seen the post may destroy both at once.
  if (endSemaphore) endSemaphore->Post();
}

void CThread::Sleep(double seconds) {
  if (!(seconds > 0)) return;
  if (seconds > kLongestSleepSeconds) seconds = kLongestSleepSeconds;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
