// Helpers shared by the thread primitive tests; each test uses them on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/HierarchicalException.h"
#include "threads/CMutex.h"

namespace threadtest {

using Clock = std::chrono::steady_clock;

inline double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Success when action throws a HierarchicalException whose first level is "thre" what/when.
inline testing::AssertionResult FailsWith(const std::function<void()>& action, int32_t what,
                                          int32_t when) {
  try {
    action();
  } catch (const HierarchicalException& e) {
    const HierarchicalLevel& first = e.First();
    if (first.classCode == KsClassCode("thre") && first.what == what && first.when == when) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "threw " << e.what();
  }
  return testing::AssertionFailure() << "did not throw";
}

// Whether the calling thread holds the mutex, found by giving up one level and taking it
// back: only a holder may unlock.
inline bool HeldByMe(CMutex& mutex) {
  try {
    mutex.Unlock();
  } catch (const HierarchicalException& e) {
    if (e.FirstIs(KsClassCode("thre"), 2)) return false;
    throw;
  }
  mutex.Lock();
  return true;
}

// How many levels of the mutex the calling thread holds; releases them all.
inline int ReleaseAllLevels(CMutex& mutex) {
  int levels = 0;
  while (HeldByMe(mutex)) {
    mutex.Unlock();
    ++levels;
  }
  return levels;
}

}  // namespace threadtest
