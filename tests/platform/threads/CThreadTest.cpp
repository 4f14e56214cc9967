/*
 * Follows thread objects that delete themselves after running: the owner's slot is filled at
 * construction and cleared at the end, an optional semaphore is posted, and an escaped exception
 * becomes one line on stderr. ProbeThread stops inside Run() until the test posts go, which lets
 * the test inspect the slot while the thread is alive. Its findings go into a Record that the test
 * owns, because the object itself is gone by the time they are read. Further tests delete threads
 * that were never started, start one twice, and time Sleep.
 */
#include "threads/CThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/threads/ThreadTestSupport.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"

namespace {

using threadtest::Clock;
using threadtest::FailsWith;
using threadtest::MillisecondsSince;

constexpr int64_t kLongWait = 10'000'000;  // µs; never reached when the code is right

// What a probe thread reports to its test; outlives the thread.
struct Record {
  CSemaphore go;         // Run() waits for it
  CSemaphore destroyed;  // posted by the destructor
  std::atomic<int> disposals{0};
};

enum class Ending { kReturn, kThrowHierarchical, kThrowStandard, kThrowOther };

// Test subject whose end is chosen by the test. It keeps a bare pointer to its Record, so a test
// must wait for destroyed before the Record goes out of scope.
class ProbeThread : public CThread {
 public:
  // Slot: a pointer to an owner slot of this type or of a base, or nullptr.
  template <class Slot>
  ProbeThread(Slot slot, CMutex* mutex, CSemaphore* end, Record* record, Ending ending)
      : CThread(slot, mutex, end), mRecord(record), mEnding(ending) {}
  // Runs before the base destructor, while mRecord is still usable.
  ~ProbeThread() override { mRecord->destroyed.Post(); }

 protected:
  int Run() override {
    // Holds the thread here until the test posts, so the checks made before that see a running
    // thread.
    mRecord->go.Wait();
    switch (mEnding) {
      case Ending::kReturn:
        return 7;
      case Ending::kThrowHierarchical:
        throw HierarchicalException(KsClassCode("test"), 1, 2, 3, "probe failure");
      case Ending::kThrowStandard:
        throw std::runtime_error("probe runtime error");
      case Ending::kThrowOther:
        throw 42;
    }
    return 0;
  }

  // Like a connection thread leaving its list: its own step under the shared mutex, then
  // the base while still holding it.
  void DeleteAndClearExternalRef() override {
    // In the cases without a mutex the locker is given null and locks nothing.
    StMutexLocker locker(GetMutex());
    // Counted before the base call, after which no member of this object is touched.
    ++mRecord->disposals;
    CThread::DeleteAndClearExternalRef();
  }

 private:
  Record* mRecord;
  Ending mEnding;
};

// Has a virtual destructor and a data member, so it takes up room in front of the CThread part.
struct Tag {
  virtual ~Tag() = default;
  int tag = 0;
};

// CThread is not the first base, so its address differs from the object's.
class TaggedThread : public Tag, public CThread {
 public:
  // The slot must receive the address of the whole object, not that of its CThread part. Storing
  // the base address unconverted would give the owner a wrong pointer.
  explicit TaggedThread(TaggedThread** slot, CMutex* mutex) : CThread(slot, mutex, nullptr) {}

 protected:
  int Run() override { return 0; }
};

TEST(CThreadTest, RunsDisposesOfItselfAndReportsTheEnd) {
  struct Case {
    const char* name;
    bool withMutex;
    bool withEndSemaphore;
    Ending ending;
    const char* report;  // expected in the stderr line; null: no line
  };
  const Case cases[] = {
      {"returns, slot under a mutex", true, false, Ending::kReturn, nullptr},
      {"returns, end semaphore", false, true, Ending::kReturn, nullptr},
      {"returns, mutex and end semaphore", true, true, Ending::kReturn, nullptr},
      {"returns, neither", false, false, Ending::kReturn, nullptr},
      {"throws a HierarchicalException", true, true, Ending::kThrowHierarchical, "probe failure"},
      {"throws a standard exception", true, false, Ending::kThrowStandard, "probe runtime error"},
      {"throws something else", false, true, Ending::kThrowOther, "class=uknw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMutex mutex;
    CMutex* slotMutex = c.withMutex ? &mutex : nullptr;
    CSemaphore end;
    Record record;
    ProbeThread* slot = nullptr;
    // Never deleted by the test: once started, the object disposes of itself, and a delete here
    // would be a second one.
    auto* thread =
        new ProbeThread(&slot, slotMutex, c.withEndSemaphore ? &end : nullptr, &record, c.ending);
    {
      StMutexLocker locker(slotMutex);
      EXPECT_EQ(slot, thread) << "the slot was not filled at construction";
    }
    // Capturing begins before the start and ends after the object's destruction is signalled, so
    // it spans the whole run.
    testing::internal::CaptureStderr();
    thread->Start();
    // Allows time for a slot cleared too early to show up.
    CThread::Sleep(0.01);
    {
      StMutexLocker locker(slotMutex);
      EXPECT_EQ(slot, thread) << "the slot was cleared while Run() was still running";
    }
    record.go.Post();
    if (c.withMutex) {
      // How owners wait for a thread's end.
      const Clock::time_point start = Clock::now();
      for (;;) {
        {
          StMutexLocker locker(slotMutex);
          // Read under the mutex because the ending thread writes the slot. Its value may be
          // compared with null here but not followed, as the object can be on its way out.
          if (!slot) break;
        }
        ASSERT_LT(MillisecondsSince(start), 10000) << "the slot was never cleared";
        CThread::Sleep(0.001);
      }
    }
    if (c.withEndSemaphore) {
      ASSERT_TRUE(end.TimedWait(kLongWait)) << "the end semaphore was not posted";
    }
    // Needed in every case, since record and end are locals that the thread uses until it ends.
    ASSERT_TRUE(record.destroyed.TimedWait(kLongWait)) << "the thread object was not deleted";
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(record.disposals, 1);
    EXPECT_FALSE(end.Immediate()) << "the end semaphore was posted more than asked";
    if (c.report) {
      EXPECT_NE(stderrText.find(c.report), std::string::npos) << stderrText;
      EXPECT_NE(stderrText.find("ProbeThread"), std::string::npos) << stderrText;
      // The first newline must also be the last character, which rules out a second line.
      EXPECT_EQ(stderrText.find('\n'), stderrText.size() - 1) << "not one line: " << stderrText;
    } else {
      EXPECT_EQ(stderrText, "");
    }
  }
}

TEST(CThreadTest, NeverStartedThreadIsDeletedPlainly) {
  struct Case {
    const char* name;
    // Called once with a mutex and once with null, so each check must work with both.
    std::function<void(CMutex*)> check;
  };
  const Case cases[] = {
      {"slot of the derived type",
       [](CMutex* mutex) {
         Record record;
         ProbeThread* slot = nullptr;
         auto* thread = new ProbeThread(&slot, mutex, nullptr, &record, Ending::kReturn);
         EXPECT_EQ(slot, thread);
         delete thread;
         EXPECT_EQ(slot, nullptr);
       }},
      {"slot of the base type",
       [](CMutex* mutex) {
         Record record;
         CThread* slot = nullptr;
         // Here the slot has the base type, so the constructor template is used with CThread**
         // instead of ProbeThread**.
         CThread* thread = new ProbeThread(&slot, mutex, nullptr, &record, Ending::kReturn);
         EXPECT_EQ(slot, thread);
         delete thread;
         EXPECT_EQ(slot, nullptr);
       }},
      {"CThread not the first base",
       [](CMutex* mutex) {
         TaggedThread* slot = nullptr;
         auto* thread = new TaggedThread(&slot, mutex);
         EXPECT_EQ(slot, thread);
         delete thread;
         EXPECT_EQ(slot, nullptr);
       }},
      {"no slot",
       [](CMutex* mutex) {
         Record record;
         delete new ProbeThread(nullptr, mutex, nullptr, &record, Ending::kReturn);
         // The delete ran on this thread, so the post is already there and no wait is needed.
         EXPECT_TRUE(record.destroyed.Immediate());
       }},
      {"slot taken over by a newer thread is left alone",
       [](CMutex* mutex) {
         Record record;
         ProbeThread* slot = nullptr;
         auto* older = new ProbeThread(&slot, mutex, nullptr, &record, Ending::kReturn);
         auto* newer = new ProbeThread(&slot, mutex, nullptr, &record, Ending::kReturn);
         // The newer thread has overwritten the slot, so the older destructor must clear it only
         // if it still holds its own address. Clearing it blindly would lose the owner's pointer
         // to newer.
         delete older;
         EXPECT_EQ(slot, newer);
         delete newer;
         EXPECT_EQ(slot, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("with a mutex");
      CMutex mutex;
      c.check(&mutex);
      // The destructor may lock the mutex to clear the slot, and must leave no level behind.
      EXPECT_FALSE(threadtest::HeldByMe(mutex));
    }
    {
      SCOPED_TRACE("without a mutex");
      c.check(nullptr);
    }
  }
}

TEST(CThreadTest, StartingTwiceFails) {
  Record record;
  CSemaphore end;
  // No slot is needed, as the end is seen through the two semaphores.
  auto* thread = new ProbeThread(nullptr, nullptr, &end, &record, Ending::kReturn);
  thread->Start();
  // Run() waits for go, so the object is still alive.
  EXPECT_TRUE(FailsWith([&] { thread->Start(); }, 1, 2));
  record.go.Post();
  EXPECT_TRUE(end.TimedWait(kLongWait));
  EXPECT_TRUE(record.destroyed.TimedWait(kLongWait));
}

TEST(CThreadTest, Sleep) {
  struct Case {
    double seconds;
    double minimumMs;
  };
  // Zero, a negative time and NaN must all come back promptly. NaN fails every ordered comparison,
  // so a plain check for values below zero would let it through.
  const Case cases[] = {{0.05, 50}, {0, 0}, {-1, 0}, {std::nan(""), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s");
    const Clock::time_point start = Clock::now();
    CThread::Sleep(c.seconds);
    const double elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, c.minimumMs);
    EXPECT_LT(elapsed, c.minimumMs + 5000);
  }
}

}  // namespace
