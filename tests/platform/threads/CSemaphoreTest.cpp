/*
 * Exercises a counting semaphore: posts and waits, time limits, aborting, and waits tied to an
 * external mutex. Most failures are recognised by the what and when codes of the exception, where
 * when tells which call failed. WaitKinds lets the abort and mutex rules run against each way of
 * waiting. The last tests control the order of two threads through the external mutex: once the
 * main thread can lock it, the waiter must be asleep.
 */
#include "threads/CSemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "platform/threads/ThreadTestSupport.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"

namespace {

using threadtest::Clock;
using threadtest::FailsWith;
using threadtest::MillisecondsSince;

constexpr int64_t kLongWait = 10'000'000;  // µs; never reached when the code is right

TEST(CSemaphoreTest, CountsPosts) {
  struct Case {
    int32_t initial;
    int posts;
  };
  const Case cases[] = {{0, 0}, {0, 3}, {2, 0}, {2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "initial " << c.initial << ", posts " << c.posts);
    CSemaphore semaphore(c.initial);
    for (int i = 0; i < c.posts; ++i) semaphore.Post();
    // Drains the semaphore without blocking. With initial 2 and one post, three calls succeed and
    // the fourth ends the loop.
    int taken = 0;
    while (semaphore.Immediate()) ++taken;
    EXPECT_EQ(taken, c.initial + c.posts);
  }
  EXPECT_TRUE(FailsWith([] { CSemaphore negative(-1); }, 3, 5));
}

TEST(CSemaphoreTest, WaitSleepsUntilEachWaiterHasAPost) {
  CSemaphore semaphore;
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      semaphore.Wait();
      ++returned;
    });
  }
  // Gives the waiters time to block, so that one returning without a post would be seen.
  CThread::Sleep(0.03);
  EXPECT_EQ(returned, 0);
  semaphore.Post();
  semaphore.Post();
  semaphore.Post();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(returned, 3);
  EXPECT_FALSE(semaphore.Immediate());
}

TEST(CSemaphoreTest, TimedWait) {
  struct Case {
    const char* name;
    int64_t limit;
    int32_t initial;
    double postAfterSeconds;  // < 0: nobody posts
    bool expected;
    double minimumMs;
  };
  const Case cases[] = {
      {"zero with nothing posted", 0, 0, -1, false, 0},
      {"negative with nothing posted", -1, 0, -1, false, 0},
      {"negative still takes an available post", -1, 1, -1, true, 0},
      {"expires", 50'000, 0, -1, false, 50},
      {"available post returns at once", 50'000, 1, -1, true, 0},
      {"post during the wait", kLongWait, 0, 0.02, true, 20},
      {"longest limit does not overflow", std::numeric_limits<int64_t>::max(), 0, 0.02, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSemaphore semaphore(c.initial);
    // Taken before the poster starts, so its delay lies wholly inside the measured time and 20 ms
    // is a true lower bound.
    const Clock::time_point start = Clock::now();
    std::thread poster;
    // Without a poster the thread object stays empty, which is why the join below asks joinable()
    // first.
    if (c.postAfterSeconds >= 0) {
      poster = std::thread([&] {
        CThread::Sleep(c.postAfterSeconds);
        semaphore.Post();
      });
    }
    EXPECT_EQ(semaphore.TimedWait(c.limit), c.expected);
    const double elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, c.minimumMs);
    // The 5 s of slack tolerates a slow machine yet still catches a missed post, since that wait
    // would run for the 10 s of kLongWait.
    EXPECT_LT(elapsed, c.minimumMs + 5000);
    if (poster.joinable()) poster.join();
    EXPECT_FALSE(semaphore.Immediate()) << "a post was taken twice or not at all";
  }
}

struct WaitKind {
  const char* name;
  std::function<bool(CSemaphore&)> wait;
  // The when code expected if the call throws. TimedWait reports 2 whatever its limit.
  int32_t when;
  bool blocks;  // waits when nothing is posted
};

const std::vector<WaitKind>& WaitKinds() {
  static const std::vector<WaitKind> kinds = {
      {"Wait",
       [](CSemaphore& s) {
         // Wait() has no result, so the wrapper returns true to fit the common signature.
         s.Wait();
         return true;
       },
       1, true},
      {"TimedWait", [](CSemaphore& s) { return s.TimedWait(kLongWait); }, 2, true},
      {"TimedWait zero", [](CSemaphore& s) { return s.TimedWait(0); }, 2, false},
      {"Immediate", [](CSemaphore& s) { return s.Immediate(); }, 3, false},
  };
  return kinds;
}

TEST(CSemaphoreTest, AbortFailsCurrentAndLaterWaitsUntilUnabort) {
  for (const WaitKind& kind : WaitKinds()) {
    SCOPED_TRACE(kind.name);
    CSemaphore semaphore;
    if (kind.blocks) {
      bool failedRight = false;
      std::thread waiter(
          [&] { failedRight = FailsWith([&] { kind.wait(semaphore); }, 4, kind.when); });
      // Lets the waiter fall asleep first. Should it come late, it meets a semaphore already
      // aborted and must fail in the same way.
      CThread::Sleep(0.02);
      semaphore.Abort();
      waiter.join();
      EXPECT_TRUE(failedRight) << "the waiter was not released with \"thre\" 4";
    } else {
      semaphore.Abort();
    }
    // With a post available, the next wait can fail only because of the abort. That failure must
    // leave the post alone, so that after Unabort exactly one wait succeeds.
    semaphore.Post();
    EXPECT_TRUE(FailsWith([&] { kind.wait(semaphore); }, 4, kind.when))
        << "a later wait succeeded on an aborted semaphore";
    semaphore.Unabort();
    EXPECT_TRUE(kind.wait(semaphore)) << "the post made during the abort was lost";
    EXPECT_FALSE(semaphore.Immediate());
  }
}

TEST(CSemaphoreTest, ExternalMutexMustBeHeldByTheWaiter) {
  for (const WaitKind& kind : WaitKinds()) {
    SCOPED_TRACE(kind.name);
    CMutex mutex;
    // One post is ready, so the first wait can fail only for want of the mutex. The second wait
    // then needs that same post, which proves the refused call did not consume it.
    CSemaphore semaphore(1);
    semaphore.SetExternalMutex(&mutex);
    EXPECT_TRUE(FailsWith([&] { kind.wait(semaphore); }, 3, kind.when));
    StMutexLocker locker(&mutex);
    EXPECT_TRUE(kind.wait(semaphore));
  }
}

// The waiter holds the mutex at depth 2 when it starts waiting; the main thread can lock
// the mutex only once the wait has given it up, then ends the wait while holding it.
TEST(CSemaphoreTest, ExternalMutexIsGivenUpWhileWaitingAndRestoredAfter) {
  enum class Ending { kPost, kAbort, kExpire };
  struct Case {
    const char* name;
    bool timed;
    Ending ending;
  };
  const Case cases[] = {
      {"Wait ended by a post", false, Ending::kPost},
      {"TimedWait ended by a post", true, Ending::kPost},
      {"Wait ended by an abort", false, Ending::kAbort},
      {"TimedWait ended by an abort", true, Ending::kAbort},
      {"TimedWait expires while the mutex is held elsewhere", true, Ending::kExpire},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMutex mutex;
    CSemaphore semaphore;
    semaphore.SetExternalMutex(&mutex);
    std::atomic<bool> aboutToWait{false};
    bool result = false;
    bool aborted = false;
    int levelsAfter = 0;
    double waitedMs = 0;
    const int64_t limit = c.ending == Ending::kExpire ? 50'000 : kLongWait;
    std::thread waiter([&] {
      mutex.Lock();
      mutex.Lock();
      // Set while the mutex is held, so from here on the main thread's Lock() can't succeed until
      // the wait gives up both levels.
      aboutToWait = true;
      const Clock::time_point start = Clock::now();
      try {
        // The comma expression gives true once Wait() returns, so both kinds fill result alike. A
        // throw leaves it false.
        result = c.timed ? semaphore.TimedWait(limit) : (semaphore.Wait(), true);
      } catch (const HierarchicalException& e) {
        aborted = e.FirstIs(KsClassCode("thre"), 4);
      }
      // Read after the wait has taken the mutex back, so time spent blocked on the main thread's
      // lock counts too.
      waitedMs = MillisecondsSince(start);
      // Counts the levels and also frees them, so the thread does not end while holding the mutex.
      levelsAfter = threadtest::ReleaseAllLevels(mutex);
    });
    while (!aboutToWait) CThread::Sleep(0.001);
    mutex.Lock();  // only possible while the waiter sleeps
    switch (c.ending) {
      case Ending::kPost:
        semaphore.Post();
        break;
      case Ending::kAbort:
        semaphore.Abort();
        break;
      case Ending::kExpire:
        // The 50 ms limit passes while the main thread keeps the mutex for 100 ms. The wait can't
        // return before it has the mutex again, hence the lower bound of 100 ms below.
        CThread::Sleep(0.1);
        break;
    }
    mutex.Unlock();
    waiter.join();
    EXPECT_EQ(levelsAfter, 2) << "the wait did not restore the waiter's levels";
    EXPECT_EQ(result, c.ending == Ending::kPost);
    EXPECT_EQ(aborted, c.ending == Ending::kAbort);
    if (c.ending == Ending::kExpire) {
      EXPECT_GE(waitedMs, 100);
    }
  }
}

TEST(CSemaphoreTest, AbortFailsAWaiterEvenWhenUnabortComesBeforeItWakes) {
  CMutex mutex;
  CSemaphore semaphore;
  semaphore.SetExternalMutex(&mutex);
  std::atomic<bool> aboutToWait{false};
  bool failedRight = false;
  std::thread waiter([&] {
    StMutexLocker locker(&mutex);
    aboutToWait = true;
    failedRight = FailsWith([&] { semaphore.Wait(); }, 4, 1);
  });
  while (!aboutToWait) CThread::Sleep(0.001);
  {
    StMutexLocker locker(&mutex);  // the waiter is asleep now
    // All three calls happen under the mutex, so the waiter can't return between them. When it
    // runs again the semaphore is no longer aborted and has a post, yet the wait must still fail:
    // an abort counts for those asleep at that moment.
    semaphore.Abort();
    semaphore.Unabort();
    semaphore.Post();
  }
  waiter.join();
  EXPECT_TRUE(failedRight);
  StMutexLocker locker(&mutex);
  // The failed waiter must not have used up the post, so one is left to take.
  EXPECT_TRUE(semaphore.Immediate()) << "the post after Unabort was lost";
}

}  // namespace
