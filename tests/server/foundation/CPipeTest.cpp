/*
 * Runs CPipe through single-thread and multi-thread scenarios: order of delivery, the time-outs of
 * TimedGet, waiting for space at a capacity, Abort and Unabort, and a failing copy. Each scenario
 * is a function that takes the pipe by reference, and the TEST at the end of the file that calls
 * it picks the capacity the scenario depends on. Threads report through plain locals or atomics
 * that the main thread checks, and plain locals are read after the join. Short sleeps give a
 * thread time to block before the next step.
 */
#include "foundation/CPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "threads/CThread.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts live instances, to show that the pipe never frees what queued pointers point to.
struct Counted {
  // The count is shared by the whole process, so a test compares it with a value taken at its own
  // start, not with zero.
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

// Assignment can throw but copy construction cannot, so an item marked with failCopyOut can be
// built and queued normally and fails once it is assigned to a taker's variable.
struct Item {
  int producer = 0;
  int sequence = 0;
  Counted* object = nullptr;
  bool failCopyOut = false;  // copying it into a taker's variable throws

  Item() = default;
  Item(int p, int s, Counted* o = nullptr, bool fail = false)
      : producer(p), sequence(s), object(o), failCopyOut(fail) {}
  Item(const Item&) = default;
  Item& operator=(const Item& other) {
    // The check comes before the first write, so a failed assignment leaves the target as it was.
    if (other.failCopyOut) throw std::runtime_error("item copy failed");
    producer = other.producer;
    sequence = other.sequence;
    object = other.object;
    failCopyOut = other.failCopyOut;
    return *this;
  }
};

using Pipe = CPipe<Item>;

constexpr long long kLongWait = 10'000'000;  // µs; never reached when the code is right

// Success when action throws the pipe's aborted failure: "thre" 5, when, error 0, no name.
testing::AssertionResult FailsAborted(const std::function<void()>& action, int32_t when) {
  try {
    action();
  } catch (const HierarchicalException& e) {
    const HierarchicalLevel expected{KsClassCode("thre"), 5, when, 0, ""};
    if (e.GetLevelCount() == 1 && e.First() == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "threw " << e.what();
  }
  return testing::AssertionFailure() << "did not throw";
}

// This takes the front item if there is one, so it belongs at the end of a scenario. On an aborted
// pipe it throws instead of answering.
bool IsEmpty(Pipe& pipe) {
  Item item;
  return !pipe.TimedGet(&item, 0);
}

void ProducersItemsArriveOnceEachInPutOrder(Pipe& pipe) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  constexpr int kConsumers = 2;
  // Sized before the threads start and not resized later, so each consumer's reference to its own
  // element stays valid and needs no lock.
  std::vector<std::vector<Item>> received(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&pipe, &mine = received[c]] {
      for (;;) {
        Item item;
        pipe.Get(&item);
        // A negative producer number is the signal to stop; it is not recorded.
        if (item.producer < 0) return;
        mine.push_back(item);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&pipe, p] {
      for (int s = 0; s < kItems; ++s) pipe.Put(Item(p, s));
    });
  }
  for (auto& producer : producers) producer.join();
  // The producers have been joined, so the stop items queue behind all real ones. Each consumer
  // returns at the first it meets, hence one per consumer.
  for (int c = 0; c < kConsumers; ++c) pipe.Put(Item(-1, 0));
  for (auto& thread : threads) thread.join();

  std::map<std::pair<int, int>, int> seen;
  for (const auto& mine : received) {
    // Order is checked within one consumer, since two consumers' lists have no common order. If
    // one receives 0 and 2 of a producer and the other 1, both lists still rise.
    std::vector<int> last(kProducers, -1);
    for (const Item& item : mine) {
      ++seen[{item.producer, item.sequence}];
      EXPECT_GT(item.sequence, last[item.producer]) << "producer " << item.producer;
      last[item.producer] = item.sequence;
    }
  }
  // 4 producers with 2000 items each give 8000 distinct pairs. A lost item lowers this size, while
  // a duplicate shows as a count above 1 in the next check.
  EXPECT_EQ(seen.size(), size_t(kProducers * kItems));
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& e) { return e.second == 1; }));
  EXPECT_TRUE(IsEmpty(pipe));
}

void ZeroTimeOutOnAnEmptyPipeReturnsAtOnce(Pipe& pipe) {
  Item item;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(pipe.TimedGet(&item, 0));
  EXPECT_LT(MillisecondsSince(start), 5000);
}

void PositiveTimeOutWaitsAtLeastThatLong(Pipe& pipe) {
  Item item;
  const Clock::time_point start = Clock::now();
  // The time-out is in microseconds: 50'000 is the 50 ms checked below.
  EXPECT_FALSE(pipe.TimedGet(&item, 50'000));
  EXPECT_GE(MillisecondsSince(start), 50);
}

void ItemArrivingWithinTheTimeOutIsTaken(Pipe& pipe) {
  std::thread producer([&pipe] {
    // Lets the taker start waiting first. Should the item arrive before that, TimedGet still finds
    // it and the test passes.
    CThread::Sleep(0.02);
    pipe.Put(Item(1, 9));
  });
  Item item;
  EXPECT_TRUE(pipe.TimedGet(&item, kLongWait));
  EXPECT_EQ(item.sequence, 9);
  producer.join();
}

void NegativeTimeOutIgnoresQueuedItems(Pipe& pipe) {
  pipe.Put(Item(1, 1));
  pipe.Put(Item(1, 2));
  Item item;
  const Clock::time_point start = Clock::now();
  // A negative time-out reports nothing even with two items queued. The zero time-outs that follow
  // show that both are still there, in order.
  EXPECT_FALSE(pipe.TimedGet(&item, -1));
  EXPECT_LT(MillisecondsSince(start), 5000);
  ASSERT_TRUE(pipe.TimedGet(&item, 0));
  EXPECT_EQ(item.sequence, 1);
  ASSERT_TRUE(pipe.TimedGet(&item, 0));
  EXPECT_EQ(item.sequence, 2);
}

void AbortReleasesABlockedGetAndFailsLaterCalls(Pipe& pipe) {
  bool getFailedRight = false;
  std::thread taker([&] {
    getFailedRight = FailsAborted(
        [&] {
          Item item;
          pipe.Get(&item);
        },
        16);
  });
  // Time for the taker to block in Get. If Abort came first, Get would fail with the same 16, and
  // the release of a waiting taker would go untested.
  CThread::Sleep(0.02);
  pipe.Abort();
  taker.join();
  EXPECT_TRUE(getFailedRight);
  Item item;
  EXPECT_TRUE(FailsAborted([&] { pipe.Put(Item(1, 1)); }, 15));
  EXPECT_TRUE(FailsAborted([&] { pipe.Get(&item); }, 16));
  EXPECT_TRUE(FailsAborted([&] { pipe.TimedGet(&item, 0); }, 16));
  EXPECT_TRUE(FailsAborted([&] { pipe.TimedGet(&item, 50'000); }, 16));
  pipe.Abort();  // a second abort changes nothing
  EXPECT_TRUE(FailsAborted([&] { pipe.Put(Item(1, 1)); }, 15));
}

void AbortReleasesAPutterWaitingForSpace(Pipe& pipe) {  // capacity 1
  // Fills the single place, so the second Put has to wait.
  pipe.Put(Item(1, 1));
  bool putFailedRight = false;
  std::thread putter([&] { putFailedRight = FailsAborted([&] { pipe.Put(Item(1, 2)); }, 15); });
  CThread::Sleep(0.02);
  pipe.Abort();
  putter.join();
  EXPECT_TRUE(putFailedRight);
}

void AbortEmptiesThePipeWithoutFreeingPointees(Pipe& pipe) {
  const int aliveBefore = Counted::alive;
  std::vector<Counted*> objects;
  for (int i = 0; i < 3; ++i) {
    objects.push_back(new Counted);
    pipe.Put(Item(1, i, objects.back()));
  }
  pipe.Abort();
  EXPECT_EQ(Counted::alive, aliveBefore + 3) << "the pipe freed a queued object";
  // Needed before IsEmpty, whose TimedGet would throw while the pipe is aborted.
  pipe.Unabort();
  EXPECT_TRUE(IsEmpty(pipe)) << "items or their posts survived the abort";
  // The test still owns the objects: the pipe dropped its pointers without deleting them.
  for (Counted* object : objects) delete object;
}

void ThirdPutWaitsForAGetAtCapacityTwo(Pipe& pipe) {  // capacity 2
  pipe.Put(Item(1, 1));
  pipe.Put(Item(1, 2));
  std::atomic<bool> getStarted{false};
  std::atomic<bool> putReturned{false};
  bool getHadStartedWhenPutReturned = false;
  std::thread putter([&] {
    pipe.Put(Item(1, 3));
    // Read straight after Put returns. A Put that did not wait would normally see false here,
    // because the main thread sets getStarted after its sleep and just before its Get.
    getHadStartedWhenPutReturned = getStarted;
    putReturned = true;
  });
  CThread::Sleep(0.05);
  EXPECT_FALSE(putReturned) << "the third Put did not wait";
  Item item;
  getStarted = true;
  pipe.Get(&item);
  EXPECT_EQ(item.sequence, 1);
  // After the join the third item is certainly queued, so the zero time-outs below can expect it.
  // It also means a failed ASSERT cannot leave the function with the thread still running.
  putter.join();
  EXPECT_TRUE(getHadStartedWhenPutReturned);
  for (int expected : {2, 3}) {
    ASSERT_TRUE(pipe.TimedGet(&item, 0));
    EXPECT_EQ(item.sequence, expected);
  }
  EXPECT_TRUE(IsEmpty(pipe));
}

void EveryBlockedPutterReturnsOnceThePipeDrains(Pipe& pipe) {  // capacity 1
  pipe.Put(Item(0, 0));
  std::atomic<int> returned{0};
  std::vector<std::thread> putters;
  for (int p = 1; p <= 2; ++p) {
    putters.emplace_back([&pipe, &returned, p] {
      pipe.Put(Item(p, 0));
      ++returned;
    });
  }
  CThread::Sleep(0.05);
  EXPECT_EQ(returned, 0) << "a Put beyond the capacity did not wait";
  Item item;
  // Three Gets take the first item and one from each putter. Each Get makes room for one waiting
  // Put; which putter goes first is not checked.
  for (int taken = 0; taken < 3; ++taken) pipe.Get(&item);
  for (auto& putter : putters) putter.join();  // hangs when a putter is never released
  EXPECT_EQ(returned, 2);
  EXPECT_TRUE(IsEmpty(pipe));
}

void UnabortMakesThePipeUsableAgain(Pipe& pipe) {
  pipe.Put(Item(1, 1));
  pipe.Abort();
  pipe.Unabort();
  Item item;
  // False rather than an exception shows two things: the abort is lifted, and the item queued
  // before it is gone.
  EXPECT_FALSE(pipe.TimedGet(&item, 0));
  std::thread producer([&pipe] {
    CThread::Sleep(0.02);
    pipe.Put(Item(1, 2));
  });
  pipe.Get(&item);
  EXPECT_EQ(item.sequence, 2);
  producer.join();
  EXPECT_TRUE(IsEmpty(pipe));
}

void FailedCopyOutKeepsTheItemAndReleasesTheMutex(Pipe& pipe) {
  pipe.Put(Item(1, 1, nullptr, true));
  Item item;
  EXPECT_THROW(pipe.Get(&item), std::runtime_error);
  // Another thread, so that a mutex level left behind would block it.
  std::thread other([&pipe] {
    Item copy;
    // A second copy failure proves the item is still at the front; had it been removed, TimedGet
    // would return false without throwing.
    EXPECT_THROW(pipe.TimedGet(&copy, 0), std::runtime_error) << "the item was lost";
    pipe.Put(Item(1, 2));
  });
  other.join();
  // The failing item still blocks the front, since taking it throws each time; Abort discards it
  // together with the one behind it.
  pipe.Abort();
}

TEST(CPipeTest, ProducersItemsArriveOnceEachInPutOrder) {
  Pipe pipe(-1);
  ProducersItemsArriveOnceEachInPutOrder(pipe);
}

TEST(CPipeTest, ZeroTimeOutOnAnEmptyPipeReturnsAtOnce) {
  Pipe pipe(-1);
  ZeroTimeOutOnAnEmptyPipeReturnsAtOnce(pipe);
}

TEST(CPipeTest, PositiveTimeOutWaitsAtLeastThatLong) {
  Pipe pipe(-1);
  PositiveTimeOutWaitsAtLeastThatLong(pipe);
}

TEST(CPipeTest, ItemArrivingWithinTheTimeOutIsTaken) {
  Pipe pipe(-1);
  ItemArrivingWithinTheTimeOutIsTaken(pipe);
}

TEST(CPipeTest, NegativeTimeOutIgnoresQueuedItems) {
  Pipe pipe(-1);
  NegativeTimeOutIgnoresQueuedItems(pipe);
}

TEST(CPipeTest, AbortReleasesABlockedGetAndFailsLaterCalls) {
  Pipe pipe(-1);
  AbortReleasesABlockedGetAndFailsLaterCalls(pipe);
}

TEST(CPipeTest, AbortReleasesAPutterWaitingForSpace) {
  Pipe pipe(1);
  AbortReleasesAPutterWaitingForSpace(pipe);
}

TEST(CPipeTest, AbortEmptiesThePipeWithoutFreeingPointees) {
  // With -1 the three Puts return although nobody takes an item; a capacity below 3 would block
  // the scenario before its Abort.
  Pipe pipe(-1);
  AbortEmptiesThePipeWithoutFreeingPointees(pipe);
}

TEST(CPipeTest, ThirdPutWaitsForAGetAtCapacityTwo) {
  Pipe pipe(2);
  ThirdPutWaitsForAGetAtCapacityTwo(pipe);
}

TEST(CPipeTest, EveryBlockedPutterReturnsOnceThePipeDrains) {
  Pipe pipe(1);
  EveryBlockedPutterReturnsOnceThePipeDrains(pipe);
}

TEST(CPipeTest, UnabortMakesThePipeUsableAgain) {
  Pipe pipe(-1);
  UnabortMakesThePipeUsableAgain(pipe);
}

TEST(CPipeTest, FailedCopyOutKeepsTheItemAndReleasesTheMutex) {
  Pipe pipe(-1);
  FailedCopyOutKeepsTheItemAndReleasesTheMutex(pipe);
}

}  // namespace
