// The extractor pool: its size from the parameters, the preference and the machine, and
// when it grows by one more thread.
#include <cstdint>
#include <string>
#include <utility>

#include "IndexTestSupport.h"
#include "indexer/ExtractorPool.h"
#include "indexer/pipeline/ExtractorThread.h"
#include "runtime/CDateTime.h"
#include "runtime/SystemFigures.h"

using namespace index_test;

namespace {

// A refused count falls straight to the processor rule and not to the next source: 200 from the
// parameters with a preference of 5 on 8 processors gives 7, not 5. The cap of 12 belongs to the
// processor rule alone, so a chosen 128 stays 128 on 4 processors.
TEST(ExtractorPoolSize, ParametersThenPreferenceThenProcessors) {
  struct Case {
    int32_t fromParameters;
    bool prefPresent;
    int32_t fromPreference;
    int32_t processors;
    int32_t expected;
  };
  const Case cases[] = {
      // Nothing chosen: one thread fewer than processors, 1 to 12.
      {0, false, 0, 8, 7},
      {0, false, 0, 1, 1},
      {0, false, 0, 2, 1},
      {0, false, 0, 13, 12},
      {0, false, 0, 14, 12},
      {0, false, 0, 16, 12},
      {0, false, 0, 0, 1},
      {0, false, 0, -1, 1},  // the system could not say
      // The preference, when the daemon passed no count.
      {0, true, 5, 8, 5},
      {0, true, 1, 8, 1},
      {0, true, 128, 8, 128},
      {0, true, 129, 8, 7},
      {0, true, 0, 16, 12},
      {0, true, -4, 8, 7},
      // A passed count replaces the preference, even one outside 1 to 128.
      {3, true, 5, 8, 3},
      {200, true, 5, 8, 7},
      {200, false, 0, 1, 1},
      {-2, true, 5, 16, 12},
      {128, false, 0, 4, 128},
  };
  for (const Case& c : cases) {
    // The rows have no name, so the four inputs identify the one that failed.
    SCOPED_TRACE(std::to_string(c.fromParameters) + " / " + (c.prefPresent ? "pref " : "no pref ") +
                 std::to_string(c.fromPreference) + " / " + std::to_string(c.processors));
    EXPECT_EQ(KsExtractorPoolSize(c.fromParameters, c.prefPresent, c.fromPreference, c.processors),
              c.expected);
  }
}

class PrepareExtractorsTest : public IndexerFixture {};

TEST_F(PrepareExtractorsTest, MaximumFromParametersOrThePreference) {
  // The real processor count differs between machines, so the expected fallback is worked out here
  // with the function tested above instead of a fixed number.
  const int32_t machine = KsExtractorPoolSize(0, false, 0, KsOnlineProcessors());
  ASSERT_GE(machine, 1);
  struct Case {
    const char* name;
    int32_t fromParameters;
    std::vector<Pref> prefs;
    int32_t expected;
  };
  const Case cases[] = {
      {"nothing chosen", 0, {}, machine},
      {"number", 0, {{kProDomain, "ExtractorCount", int64_t(5)}}, 5},
      {"text", 0, {{kProDomain, "ExtractorCount", std::string("6")}}, 6},
      {"text with blanks and words",
       0,
       {{kProDomain, "ExtractorCount", std::string(" 7 threads")}},
       7},
      {"text without a number", 0, {{kProDomain, "ExtractorCount", std::string("many")}}, machine},
      {"number out of range", 0, {{kProDomain, "ExtractorCount", int64_t(200)}}, machine},
      // 2^32 + 5: not 5 threads, whatever its low 32 bits say.
      {"number beyond 32 bits", 0, {{kProDomain, "ExtractorCount", int64_t(4294967301)}}, machine},
      {"neither number nor text", 0, {{kProDomain, "ExtractorCount", true}}, machine},
      {"shared domain", 0, {{kSharedDomain, "ExtractorCount", int64_t(9)}}, 9},
      {"parameters before the preference", 3, {{kProDomain, "ExtractorCount", int64_t(5)}}, 3},
      {"parameters out of range", 200, {{kProDomain, "ExtractorCount", int64_t(5)}}, machine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs this call to replace the preferences of the row before. The shared-domain row
    // expects 9 although the row before it set the same key in the other domain.
    SetPrefs(c.prefs);
    // The count from the parameters goes in through count and the resolved size comes out in max;
    // 0 stands for no count passed.
    indexer().mExtractors.count = c.fromParameters;
    // A leftover nonzero value, so that the 0 checked below can only come from PrepareExtractors.
    indexer().mExtractors.running = 4;
    indexer().PrepareExtractors();
    EXPECT_EQ(indexer().mExtractors.max, c.expected);
    EXPECT_EQ(indexer().mExtractors.running, 0);
  }
}

// ---- Growth ----------------------------------------------------------------------------

class ExtractorGrowthTest : public IndexerFixture {
 protected:
  // Both counters are static and outlive the fixture. Without the reset the values of the last
  // row, such as its one available extractor, would leak into the next test of the process.
  void TearDown() override {
    ExtractorThread::sAvailableExtractors = 0;
    ExtractorThread::sUnprocessedExtractorResults = 0;
    IndexerFixture::TearDown();
  }
};

// ExtractorNeeded gives an answer and also keeps a clock in waitStart, so every row checks both.
// With no thread free, no command queued and room in a pool that has a thread, the first call
// starts the clock, a call 3 s later leaves it alone, and one 6 s later returns true and sets it
// back to 0.
TEST_F(ExtractorGrowthTest, OneMoreThreadWhenRequestsPileUpOrOneHasWaited) {
  constexpr int64_t kSecond = 1000000;
  // 3 s and 6 s lie on either side of the 5 s limit with at least a second to spare, so a slow run
  // between reading the clock and the call does not change the answer.
  enum Wait { kNone, kSince3s, kSince6s };  // the wait start before the call
  enum After { kCleared, kKept, kSetNow };  // the wait start after it
  struct Case {
    const char* name;
    int32_t available, unprocessed, running, maximum;
    Wait wait;
    bool starts;
    After after;
    // Rows that leave this out run with an empty queue, so the counters and the wait alone decide.
    int queued = 0;  // commands already waiting for a thread
  };
  const Case cases[] = {
      {"first request, no thread yet", 0, 0, 0, 4, kNone, true, kCleared},
      {"first request starts at once even after a wait", 0, 0, 0, 4, kSince3s, true, kCleared},
      {"counter below zero counts as none", -1, 0, 0, 4, kNone, true, kCleared},
      {"only thread busy: the wait begins", 0, 0, 1, 4, kNone, false, kSetNow},
      {"waited 3 s: not yet", 0, 0, 1, 4, kSince3s, false, kKept},
      {"waited more than 5 s: one more", 0, 0, 1, 4, kSince6s, true, kCleared},
      {"waited more than 5 s, results waiting", 0, 3, 2, 4, kSince6s, true, kCleared},
      {"pool full", 0, 0, 4, 4, kSince6s, false, kKept},
      {"pool full, nobody waited", 0, 0, 1, 1, kNone, false, kKept},
      {"two available", 2, 0, 3, 4, kSince6s, false, kCleared},
      {"two available, pool full", 2, 0, 4, 4, kSince3s, false, kCleared},
      {"one available, results waiting", 1, 1, 1, 4, kSince6s, false, kCleared},
      {"one available, no result waiting", 1, 0, 1, 4, kSince6s, false, kKept},
      // Requests pile up behind busy threads: one more at once, whatever the wait.
      {"a command waits: one more at once", 0, 0, 1, 4, kNone, true, kCleared, 1},
      {"commands wait, results too", 0, 2, 3, 4, kSince3s, true, kCleared, 5},
      {"commands wait, pool full", 0, 0, 4, 4, kNone, false, kKept, 5},
      {"commands wait, a thread is free", 1, 0, 2, 4, kNone, false, kKept, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractorThread::sAvailableExtractors = c.available;
    ExtractorThread::sUnprocessedExtractorResults = c.unprocessed;
    indexer().mExtractors.running = c.running;
    indexer().mExtractors.max = c.maximum;
    // Serves twice: as the base for the earlier wait starts and as the lower bound when the call
    // sets the clock itself.
    const int64_t before = CDateTime::CurrentMicroseconds();
    // 0 means that no wait is running. Otherwise the start is in microseconds, so a wait of 6 s
    // begins at before - 6000000.
    const int64_t waitStart = c.wait == kNone ? 0 : before - (c.wait == kSince3s ? 3 : 6) * kSecond;
    indexer().mExtractors.waitStart = waitStart;
    for (int i = 0; i < c.queued; ++i) {
      ExtractorCommand command;
      // The kind is a filler; what matters to the rule is that commands are waiting.
      command.kind = ExtractorCommand::kQuit;
      indexer().mExtractorCommandQueue.Put(std::move(command));
    }

    EXPECT_EQ(indexer().ExtractorNeeded(), c.starts);
    ExtractorCommand left;
    // A timeout of 0 makes TimedGet return false as soon as the queue is empty. Commands left
    // behind would count as waiting in the next row.
    while (indexer().mExtractorCommandQueue.TimedGet(&left, 0)) {
    }
    const int64_t after = CDateTime::CurrentMicroseconds();
    switch (c.after) {
      case kCleared:
        EXPECT_EQ(indexer().mExtractors.waitStart, 0);
        break;
      case kKept:
        // This also covers a start of 0: a full pool of 1 with nobody waiting must not start the
        // clock, since no thread could be added when it runs out.
        EXPECT_EQ(indexer().mExtractors.waitStart, waitStart);
        break;
      case kSetNow:
        EXPECT_GE(indexer().mExtractors.waitStart, before);
        EXPECT_LE(indexer().mExtractors.waitStart, after);
        break;
    }
    // The rule only decides; starting and counting the thread is the caller's.
    EXPECT_EQ(indexer().mExtractors.running, c.running);
    EXPECT_EQ(ExtractorThread::sAvailableExtractors.load(), c.available);
  }
}

// Commands stuck behind a busy extractor make the main loop ask the growth rule again, but
// only when another thread could take them.
TEST_F(ExtractorGrowthTest, WaitingCommandsKeepThePoolGrowing) {
  struct Case {
    const char* name;
    int32_t running, maximum, queued;
    bool mayGrow;
  };
  const Case cases[] = {
      {"commands wait behind the only thread", 1, 2, 3, true},
      {"nothing waits", 1, 2, 0, false},
      {"pool full", 2, 2, 3, false},
      {"no thread yet: the next command starts one", 0, 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    indexer().mExtractors.running = c.running;
    indexer().mExtractors.max = c.maximum;
    for (int i = 0; i < c.queued; ++i) {
      ExtractorCommand command;
      command.kind = ExtractorCommand::kQuit;
      indexer().mExtractorCommandQueue.Put(std::move(command));
    }
    // True needs three things at once: a queued command, at least one running thread and room
    // below the maximum. Each of the false rows breaks exactly one of them.
    EXPECT_EQ(indexer().PoolMayGrowForWaitingCommands(), c.mayGrow);
    ExtractorCommand left;
    while (indexer().mExtractorCommandQueue.TimedGet(&left, 0)) {
    }
  }
  // The number was set by hand without starting a thread, so it goes back to 0 before the fixture
  // takes the indexer down.
  indexer().mExtractors.running = 0;
}

}  // namespace
