/*
 * Exercises a mutex that one thread may lock several times over, and the scoped locker built on
 * it. Ownership is probed with HeldByMe, which gives up one level and takes it back, so its answer
 * holds for the thread that runs it. Where a second thread takes part, atomics signal progress and
 * plain variables are read after the join. The locker test runs a table of switch and unlock
 * steps, checking both mutexes after each one.
 */
#include "threads/CMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/threads/ThreadTestSupport.h"
#include "threads/CThread.h"

namespace {

using threadtest::FailsWith;
using threadtest::HeldByMe;

TEST(CMutexTest, SameThreadRelocksAndReleasesAfterAsManyUnlocks) {
  CMutex mutex;
  mutex.Lock();
  mutex.Lock();
  mutex.Lock();
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    mutex.Lock();
    acquired = true;
    mutex.Unlock();
  });
  // Two of the three levels go here, so the other thread must still be blocked during the sleep.
  // If that thread starts late, the check passes without proving anything, but it can't fail
  // wrongly.
  mutex.Unlock();
  mutex.Unlock();
  CThread::Sleep(0.03);
  EXPECT_FALSE(acquired) << "another thread got the mutex while one level was still held";
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(acquired);
  EXPECT_FALSE(HeldByMe(mutex));
}

TEST(CMutexTest, ExcludesOtherThreads) {
  CMutex mutex;
  int counter = 0;  // deliberately not atomic: only the mutex protects it
  bool inside = false;
  std::atomic<int> overlaps{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        StMutexLocker outer(&mutex);
        // The second lock makes exclusion hold through nested levels: leaving the inner scope must
        // not let another thread in.
        StMutexLocker inner(&mutex);
        // A thread finds the flag set only if another is between the two assignments, which means
        // both are inside.
        if (inside) ++overlaps;
        inside = true;
        ++counter;
        inside = false;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(overlaps, 0);
}

TEST(CMutexTest, UnlockByAThreadThatDoesNotHoldItFails) {
  CMutex neverLocked;
  EXPECT_TRUE(FailsWith([&] { neverLocked.Unlock(); }, 2, 1));

  CMutex heldElsewhere;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  bool ownerUnlockFailed = false;
  std::thread owner([&] {
    heldElsewhere.Lock();
    holding = true;
    while (!release) CThread::Sleep(0.001);
    try {
      heldElsewhere.Unlock();
    } catch (const HierarchicalException&) {
      ownerUnlockFailed = true;
    }
  });
  while (!holding) CThread::Sleep(0.001);
  EXPECT_TRUE(FailsWith([&] { heldElsewhere.Unlock(); }, 2, 1));
  release = true;
  owner.join();
  EXPECT_FALSE(ownerUnlockFailed) << "a failed foreign unlock took the owner's level away";
}

TEST(StMutexLockerTest, LocksAndSwitchesMutexes) {
  enum class Op { kChangeToA, kChangeToB, kChangeToNone, kUnlock };
  struct Step {
    Op op;
    bool aHeld;
    bool bHeld;
  };
  struct Case {
    const char* name;
    bool aLockedBefore;  // the test thread holds a outside the locker
    bool startWithA;     // otherwise the locker starts with null
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"null locks nothing", false, false, {}},
      {"change to another mutex", false, true, {{Op::kChangeToB, false, true}}},
      {"change to none", false, true, {{Op::kChangeToNone, false, false}}},
      {"change from none", false, false, {{Op::kChangeToA, true, false}}},
      {"change to the same mutex keeps one level", false, true, {{Op::kChangeToA, true, false}}},
      {"early unlock, then another",
       false,
       true,
       {{Op::kUnlock, false, false}, {Op::kChangeToB, false, true}}},
      {"nested in an outer lock",
       true,
       true,
       {{Op::kChangeToB, true, true}, {Op::kChangeToNone, true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMutex a;
    CMutex b;
    if (c.aLockedBefore) a.Lock();
    {
      StMutexLocker locker(c.startWithA ? &a : nullptr);
      // Either the outer lock or the locker is enough to make this thread a holder.
      EXPECT_EQ(HeldByMe(a), c.aLockedBefore || c.startWithA);
      EXPECT_FALSE(HeldByMe(b));
      for (const Step& step : c.steps) {
        switch (step.op) {
          case Op::kChangeToA:
            locker.ChangeMutex(&a);
            break;
          case Op::kChangeToB:
            locker.ChangeMutex(&b);
            break;
          case Op::kChangeToNone:
            locker.ChangeMutex(nullptr);
            break;
          case Op::kUnlock:
            locker.Unlock();
            break;
        }
        EXPECT_EQ(HeldByMe(a), step.aHeld);
        EXPECT_EQ(HeldByMe(b), step.bHeld);
      }
    }
    // Shows that switching to the same mutex took no second level: the locker's end gives back
    // one, and a spare one would still read as held here.
    EXPECT_EQ(HeldByMe(a), c.aLockedBefore) << "the locker left a level behind or took one";
    EXPECT_FALSE(HeldByMe(b));
    if (c.aLockedBefore) a.Unlock();
  }
}

}  // namespace
