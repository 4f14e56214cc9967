// The indexer thread's turns: priority lanes, continuing actions, dropped and failing
// actions, the wait for work, the exception queue's flood limit and the termination
// request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ActionsTestSupport.h"
#include "runtime/CDateTime.h"
#include "runtime/ProcessServices.h"

namespace {

using namespace actions_test;
using IndexerAction::Action;

constexpr int32_t kQuery = IndexerAction::kActionQuery;
constexpr int32_t kCrawler = IndexerAction::kActionCrawlerResult;
constexpr int32_t kAdmin = IndexerAction::kActionAdminCommand;

class ActionQueue : public IndexerFixture<RecordingIndexer> {
 protected:
  void Put(int32_t kind, int32_t priority, const std::string& element) {
    indexer.mActionQueue.Put(MakeAction(kind, priority, element.c_str()));
  }

  // One turn; the names of the actions it handled. With nothing to handle a turn gives up
  // within two seconds instead of waiting for ever, so a fault cannot hang the test.
  std::vector<std::string> Turn(long* seconds = nullptr, std::string* name = nullptr) {
    indexer.handled.clear();
    indexer.mUpdates.next = CDateTime::CurrentSeconds() + 2;
    long turnSeconds = -1;
    std::string turnName = "untouched";
    indexer.HandleNextActionByPriority(turnSeconds, turnName);
    if (seconds) *seconds = turnSeconds;
    if (name) *name = turnName;
    return indexer.handled;
  }

  size_t Waiting(int lane) const { return indexer.mActionLanes[size_t(lane)].size(); }
};

struct Queued {
  int32_t kind;
  int32_t priority;
  std::string element;
};

struct TurnStep {
  std::vector<Queued> put;  // queued before the turn
  std::vector<std::string> handled;
};

struct TurnCase {
  const char* title;
  std::vector<TurnStep> steps;
};

std::vector<Queued> Crawls(int count) {
  std::vector<Queued> crawls;
  for (int i = 0; i < count; ++i) crawls.push_back({kCrawler, 2, "Crawl" + std::to_string(i)});
  return crawls;
}

std::vector<Queued> Join(std::vector<Queued> a, const std::vector<Queued>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ActionQueue, ABurstOfContinuingActionsCannotHoldUpTheFirstLane) {
  indexer.continuing = {"GetIndexInfo"};
  for (int i = 0; i < 100; ++i) Put(kQuery, 1, "GetIndexInfo");
  EXPECT_EQ(Turn().size(), 64u) << "a turn stops after 64 continuing actions";
  Put(kAdmin, 0, "Poke");
  const std::vector<std::string> next = Turn();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), "Poke") << "an administration command goes before the rest";
  EXPECT_EQ(next.size(), 37u);  // the command and the 36 left
}

TEST_F(ActionQueue, EachTurnEndsAfterTheFirstActionThatDoesNotContinue) {
  const std::vector<TurnCase> cases = {
      {"a search goes before ten crawler results, one action per turn",
       {{Join({{kQuery, 1, "Search"}}, Crawls(10)), {"Search"}},
        {{}, {"Crawl0"}},
        {{}, {"Crawl1"}}}},
      {"an administration command queued behind crawler results goes first, and continues",
       {{Join(Crawls(10), {{kAdmin, 0, "UpdateIndex"}}), {"UpdateIndex", "Crawl0"}},
        {{}, {"Crawl1"}}}},
      {"GetIndexInfo and Login do not end a turn; the search after them does",
       {{{{kQuery, 1, "GetIndexInfo"},
          {kQuery, 1, "Login"},
          {kQuery, 1, "Search"},
          {kQuery, 1, "Search2"}},
         {"GetIndexInfo", "Login", "Search"}},
        {{}, {"Search2"}}}},
      {"actions left in a lane go before new ones of a lower lane",
       {{{{kQuery, 1, "Search1"}, {kQuery, 1, "Search2"}}, {"Search1"}},
        {Crawls(1), {"Search2"}},
        {{}, {"Crawl0"}}}},
      {"a new administration command goes before what is left in lower lanes",
       {{Crawls(3), {"Crawl0"}},
        {{{kAdmin, 0, "UpdateIndex"}}, {"UpdateIndex", "Crawl1"}},
        {{}, {"Crawl2"}}}},
      {"a caught exception continues, an archive message does not",
       {{{{kCrawler, 2, "Crawl0"},
          {IndexerAction::kExceptionCaught, 0, "Caught"},
          {IndexerAction::kArchiveUploaderMessage, 0, "Archive"}},
         {"Caught", "Archive"}},
        {{}, {"Crawl0"}}}},
      {"continuing actions run through every lane",
       {{{{kCrawler, 2, "Crawl0"}, {kQuery, 1, "GetIndexInfo"}, {kAdmin, 0, "UpdateIndex"}},
         {"UpdateIndex", "GetIndexInfo", "Crawl0"}}}},
      {"actions of an unknown priority are dropped",
       {{{{kCrawler, 3, "Lane3"}, {kQuery, -1, "LaneMinus1"}, {kCrawler, 2, "Crawl0"}}, {"Crawl0"}},
        {{{kCrawler, 2, "Crawl1"}}, {"Crawl1"}}}},
  };
  indexer.continuing = {"GetIndexInfo", "Login"};

  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.title);
    for (size_t step = 0; step < c.steps.size(); ++step) {
      SCOPED_TRACE("turn " + std::to_string(step + 1));
      for (const Queued& q : c.steps[step].put) Put(q.kind, q.priority, q.element);
      EXPECT_EQ(Turn(), c.steps[step].handled);
    }
    // Whatever a case leaves is not handed to the next one.
    for (std::deque<Action>& lane : indexer.mActionLanes) lane.clear();
  }
}

// Searches that keep coming must not hold an update back: results that have waited behind
// queries for a while get the next turns for a while, then the queries again.
TEST_F(ActionQueue, ResultsWaitingBehindSearchesGetTurnsOfTheirOwn) {
  auto pause = [](int64_t microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds + 20000));
  };
  for (int i = 0; i < 6; ++i) Put(kQuery, 1, "Search" + std::to_string(i));
  for (const Queued& q : Crawls(2)) Put(q.kind, q.priority, q.element);
  EXPECT_EQ(Turn(), std::vector<std::string>{"Search0"});
  EXPECT_EQ(Turn(), std::vector<std::string>{"Search1"}) << "a short wait changes nothing";
  pause(Indexer::kResultsWaitMicroseconds);
  EXPECT_EQ(Turn(), std::vector<std::string>{"Crawl0"});
  EXPECT_EQ(Turn(), std::vector<std::string>{"Crawl1"}) << "within the slice, results first";
  EXPECT_EQ(Turn(), std::vector<std::string>{"Search2"}) << "no result left";
  // A slice that has ended gives the queries their place back.
  for (const Queued& q : Crawls(2)) Put(q.kind, q.priority, q.element);
  pause(Indexer::kResultsSliceMicroseconds);
  EXPECT_EQ(Turn(), std::vector<std::string>{"Search3"});
  pause(Indexer::kResultsWaitMicroseconds);
  EXPECT_EQ(Turn(), std::vector<std::string>{"Crawl0"});
  // Administration goes first even within a slice (and continues, into the results).
  Put(kAdmin, 0, "Poke");
  EXPECT_EQ(Turn(), (std::vector<std::string>{"Poke", "Crawl1"}));
  EXPECT_EQ(Turn(), std::vector<std::string>{"Search4"});
}

TEST_F(ActionQueue, ATurnReportsTheNameOfTheLastHandledAction) {
  Put(kAdmin, 0, "UpdateIndex");
  Put(kAdmin, 0, "Quit");
  Put(kQuery, 1, "GetIndexInfo");  // the kind that has no handler yet names nothing
  indexer.continuing = {"GetIndexInfo"};
  indexer.mActionQueue.Put([] {
    Action archive = MakeAction(IndexerAction::kArchiveUploaderMessage, 2, nullptr);
    archive.status = 2;
    return archive;
  }());

  long seconds = -1;
  std::string name;
  EXPECT_EQ(Turn(&seconds, &name),
            (std::vector<std::string>{"UpdateIndex", "Quit", "GetIndexInfo", ""}));
  EXPECT_EQ(name, "kArchiveUploaderMessage");
  EXPECT_EQ(seconds, 0);
  EXPECT_TRUE(indexer.mQuit);
}

TEST_F(ActionQueue, ADroppedActionFreesItsExceptionToo) {
  int deletions = 0;
  Action stray = MakeAction(kCrawler, 7, "Stray");
  stray.exception.reset(new CountedFailure(&deletions, 1));
  indexer.mActionQueue.Put(std::move(stray));
  Put(kCrawler, 2, "Crawl0");

  EXPECT_EQ(Turn(), std::vector<std::string>{"Crawl0"});
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(Waiting(0) + Waiting(1) + Waiting(2), 0u);
}

// A connection counts its queued actions to bound them; each action holds one place
// however it is moved (pipe, lane, handler) and gives it back once, when it is gone,
// whether it was handled, dropped for want of a lane or failed.
TEST_F(ActionQueue, EachActionHoldsOnePlaceInItsConnectionsCountUntilItIsGone) {
  const auto count = std::make_shared<std::atomic<int32_t>>(0);
  auto counted = [&count](int32_t priority, const char* element) {
    Action action = MakeAction(kQuery, priority, element);
    action.pending = IndexerAction::PendingToken(count);
    return action;
  };
  {
    Action first = counted(1, "Moved");
    Action second = std::move(first);
    Action third;
    third = std::move(second);
    EXPECT_EQ(count->load(), 1);
    third = counted(1, "Replacing");
    EXPECT_EQ(count->load(), 1) << "the replaced action gave its place back";
  }
  EXPECT_EQ(count->load(), 0);

  indexer.failOn = "Boom";
  indexer.mActionQueue.Put(counted(7, "Stray"));
  indexer.mActionQueue.Put(counted(1, "Boom"));
  indexer.mActionQueue.Put(counted(1, "Search"));
  EXPECT_EQ(count->load(), 3);
  EXPECT_EQ(Turn(), std::vector<std::string>{"Boom"});
  EXPECT_EQ(count->load(), 1) << "the stray and the failed action are gone";
  EXPECT_EQ(Turn(), std::vector<std::string>{"Search"});
  EXPECT_EQ(count->load(), 0);
}

TEST_F(ActionQueue, AFailingHandlerCostsOnlyItsAction) {
  struct FailureCase {
    RecordingIndexer::Failure failure;
    std::string levelLine;
  };
  const std::vector<FailureCase> cases = {
      {RecordingIndexer::Failure::kHierarchical,
       "    class=test, what=7, when=3, err=11, name=handler failed\n"},
      {RecordingIndexer::Failure::kStandard,
       "    class=std , what=12, when=100, err=0, name=handler out of range\n"},
      {RecordingIndexer::Failure::kOther, "    class=uknw, what=100, when=100, err=0, name=\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.levelLine);
    const size_t logged = log.Text().size();
    indexer.failOn = "Boom";
    indexer.failure = c.failure;
    Put(kCrawler, 2, "Crawl0");
    Put(kQuery, 1, "Boom");
    Put(kQuery, 1, "Search");

    EXPECT_EQ(Turn(), std::vector<std::string>{"Boom"});
    const std::string text = log.Text().substr(logged);
    EXPECT_EQ(
        Occurrences(text, "### HIERARCHICAL EXCEPTION CAUGHT HandleNextActionByPriority ###\n"), 1)
        << text;
    EXPECT_EQ(Occurrences(text, c.levelLine), 1) << text;
    EXPECT_EQ(Waiting(1), 1u);
    EXPECT_EQ(Waiting(2), 1u);

    EXPECT_EQ(Turn(), std::vector<std::string>{"Search"});
    EXPECT_EQ(Turn(), std::vector<std::string>{"Crawl0"});
  }
}

TEST_F(ActionQueue, WithNothingQueuedATurnWaitsUntilTheNextUpdateTime) {
  // An update time already passed: nothing to wait for.
  indexer.mUpdates.next = CDateTime::CurrentSeconds() - 5;
  long seconds = -1;
  std::string name = "x";
  auto start = std::chrono::steady_clock::now();
  indexer.HandleNextActionByPriority(seconds, name);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(indexer.handled.empty());
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(name, "");

  // An update two seconds away: the turn gives up at that second.
  indexer.mUpdates.next = CDateTime::CurrentSeconds() + 2;
  start = std::chrono::steady_clock::now();
  indexer.HandleNextActionByPriority(seconds, name);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_TRUE(indexer.handled.empty());
}

TEST_F(ActionQueue, AnActionThatArrivesDuringTheWaitIsHandledAtOnce) {
  struct WaitCase {
    const char* title;
    int64_t nextUpdateFromNow;  // 0: no update planned
  };
  for (const WaitCase& c :
       {WaitCase{"no update planned", 0}, WaitCase{"an update planned in ten minutes", 600}}) {
    SCOPED_TRACE(c.title);
    indexer.handled.clear();
    indexer.mUpdates.next =
        c.nextUpdateFromNow ? CDateTime::CurrentSeconds() + c.nextUpdateFromNow : 0;
    std::thread producer([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Put(kQuery, 1, "Late");
    });
    const auto start = std::chrono::steady_clock::now();
    long seconds = -1;
    std::string name;
    indexer.HandleNextActionByPriority(seconds, name);
    const auto waited = std::chrono::steady_clock::now() - start;
    producer.join();
    EXPECT_EQ(indexer.handled, std::vector<std::string>{"Late"});
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
}

// An idle turn ends at the idle bound even when no update is planned, or one is planned
// later than the bound, so that the main loop's periodic work runs on an idle index.
TEST_F(ActionQueue, AnIdleTurnEndsAtTheIdleBound) {
  constexpr auto kBound = std::chrono::milliseconds(300);
  indexer.mMaxIdleWaitMicroseconds = 300000;
  struct BoundCase {
    const char* title;
    int64_t nextUpdateFromNow;  // 0: no update planned
  };
  for (const BoundCase& c :
       {BoundCase{"no update planned", 0}, BoundCase{"an update planned in ten minutes", 600}}) {
    SCOPED_TRACE(c.title);
    indexer.handled.clear();
    indexer.mUpdates.next =
        c.nextUpdateFromNow ? CDateTime::CurrentSeconds() + c.nextUpdateFromNow : 0;
    // Should the turn wait beyond its bound, this ends the wait after 5 s, and the timing
    // shows it.
    std::atomic<bool> turnOver{false};
    std::thread rescue([this, &turnOver] {
      for (int i = 0; i < 100 && !turnOver; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!turnOver) Put(kQuery, 1, "Rescue");
    });
    const auto start = std::chrono::steady_clock::now();
    long seconds = -1;
    std::string name;
    indexer.HandleNextActionByPriority(seconds, name);
    const auto waited = std::chrono::steady_clock::now() - start;
    turnOver = true;
    rescue.join();
    EXPECT_TRUE(indexer.handled.empty());
    EXPECT_GE(waited, kBound - std::chrono::milliseconds(20));  // waited, did not spin
    EXPECT_LT(waited, std::chrono::seconds(4));
  }
}

TEST_F(ActionQueue, ExceptionsBeyondTwentyInOneSecondStopTheProcess) {
  struct FloodCase {
    const char* title;
    int queued;
    int64_t rememberedSecondFromNow;  // -1: a second before, 0: this second
    int32_t rememberedCount;
    int logged;
    bool quit;
    size_t left;
  };
  const std::vector<FloodCase> cases = {
      {"twenty are all logged", 20, -1, 0, 20, false, 0},
      {"the twenty-first stops, unlogged", 21, -1, 0, 20, true, 0},
      {"draining stops at the twenty-first", 23, -1, 0, 20, true, 2},
      {"twenty counted earlier in this second", 1, 0, 20, 0, true, 0},
      {"a new second counts afresh", 3, -1, 20, 3, false, 0},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.title);
    // The drain reads the clock once; a case is redone when the second changed under it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::unique_ptr<std::exception> stale;
      while (indexer.mExceptionQueue.TimedGet(&stale, 0)) stale.reset();
      indexer.mQuit = false;
      const size_t logged = log.Text().size();
      int deletions = 0;
      const int64_t before = CDateTime::CurrentSeconds();
      indexer.mExceptionSecond = before + c.rememberedSecondFromNow;
      indexer.mExceptionCount = c.rememberedCount;
      for (int i = 0; i < c.queued; ++i) {
        indexer.mExceptionQueue.Put(std::make_unique<CountedFailure>(&deletions, i + 1));
      }
      indexer.LogExceptionPipe();
      if (CDateTime::CurrentSeconds() != before) continue;

      const std::string text = log.Text().substr(logged);
      EXPECT_EQ(Occurrences(text, "### HIERARCHICAL EXCEPTION CAUGHT LogExceptionPipe ###\n"),
                c.logged);
      EXPECT_EQ(Occurrences(text, "### Too many exceptions, aborting process ###\n"),
                c.quit ? 1 : 0);
      EXPECT_EQ(indexer.mQuit, c.quit);
      // Every exception taken off the queue is freed, logged or not.
      EXPECT_EQ(deletions, c.queued - int(c.left));
      size_t left = 0;
      std::unique_ptr<std::exception> rest;
      while (indexer.mExceptionQueue.TimedGet(&rest, 0)) {
        ++left;
        rest.reset();
      }
      EXPECT_EQ(left, c.left);
      break;
    }
  }
}

TEST_F(ActionQueue, AnExceptionOfAnotherTypeIsLoggedAsUnknown) {
  int deletions = 0;
  indexer.mExceptionQueue.Put(std::make_unique<CountedStandardFailure>(&deletions));
  indexer.mExceptionQueue.Put(std::make_unique<CountedFailure>(&deletions, 3));
  indexer.LogExceptionPipe();

  const std::string text = log.Text();
  EXPECT_EQ(Occurrences(text, "### UNKNOWN EXCEPTION CAUGHT LogExceptionPipe ###\n"), 1) << text;
  EXPECT_EQ(Occurrences(text, "    class=test, what=3, when=1, err=0, name=counted\n"), 1) << text;
  EXPECT_EQ(deletions, 2);
}

TEST_F(ActionQueue, AFloodEndsTheTurnWithoutWaitingForWork) {
  indexer.mUpdates.next = 0;  // a turn would otherwise wait for an action up to 60 s
  int deletions = 0;
  for (int i = 0; i < 21; ++i) {
    indexer.mExceptionQueue.Put(std::make_unique<CountedFailure>(&deletions, i));
  }
  // Should the turn wait after all, this ends the wait, and the timing shows it.
  std::thread rescue([this] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Put(kQuery, 1, "Rescue");
  });
  const auto start = std::chrono::steady_clock::now();
  long seconds = -1;
  std::string name;
  indexer.HandleNextActionByPriority(seconds, name);
  const auto took = std::chrono::steady_clock::now() - start;
  rescue.join();
  EXPECT_TRUE(indexer.mQuit);
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(indexer.handled.empty());
}

TEST_F(ActionQueue, TerminateQuitsThroughTheQuitCommand) {
  indexer.Terminate();
  EXPECT_NE(log.Text().find("SIGTERM (pid=" + std::to_string(KsProcessID()) + ")\n"),
            std::string::npos)
      << log.Text();
  EXPECT_FALSE(indexer.mQuit);

  std::string name;
  EXPECT_EQ(Turn(nullptr, &name), std::vector<std::string>{"Quit"});
  EXPECT_EQ(name, "kActionAdminCommand Quit");
  EXPECT_TRUE(indexer.mQuit);
}

TEST_F(ActionQueue, TerminateWithoutALogStillQueuesTheQuit) {
  indexer.mLog = nullptr;
  indexer.Terminate();
  Action quit;
  ASSERT_TRUE(indexer.mActionQueue.TimedGet(&quit, 0));
  EXPECT_EQ(quit.kind, kAdmin);
  EXPECT_EQ(quit.priority, 0);
  EXPECT_EQ(quit.receiver, nullptr);
  EXPECT_EQ(quit.exception, nullptr);
  EXPECT_EQ(XMLHelper::GetElementName(quit.node.get()), "Quit");
  EXPECT_EQ(XMLHelper::GetFirstChildElement(quit.node.get()), nullptr);
}

}  // namespace

namespace {

using namespace actions_test;

int32_t SnapshotStatus(Indexer& indexer) {
  XMLTree status(indexer.CopyStatusNode());
  int32_t value = -1;
  XMLHelper::GetInt(status.get(), "Status", value);
  return value;
}

// A crawl's results come by the thousand a second, and each is a turn: the status snapshot
// is rebuilt after such turns at most every kStatusRefreshMicroseconds, after any other at
// once; a snapshot left stale shortens the next idle wait, so that it is never left stale
// for longer.
TEST(StatusRefresh, TurnsOfOnlyResultsRefreshAtMostEveryPeriodAndNeverLeaveItStale) {
  IndexerFolders folders;
  PlainIndexer indexer;
  indexer.mMaxIdleWaitMicroseconds = 30000000;
  indexer.RefreshStatusAfterTurn();  // the last turn was no crawl's: rebuilt
  ASSERT_EQ(SnapshotStatus(indexer), 100);

  // A result turn right after: the snapshot waits.
  indexer.mStatus = 202;
  indexer.mActionQueue.Put(MakeAction(IndexerAction::kActionCrawlerResult, 2, "CrawlingPaused"));
  long seconds = 0;
  std::string name;
  indexer.HandleNextActionByPriority(seconds, name);
  EXPECT_TRUE(indexer.mTurnOnlyResults);
  indexer.RefreshStatusAfterTurn();
  EXPECT_EQ(SnapshotStatus(indexer), 100);
  EXPECT_TRUE(indexer.mStatusStale);

  // Nothing else comes: the idle wait ends once the period is over, not after the idle
  // bound, and the snapshot is rebuilt.
  const auto start = std::chrono::steady_clock::now();
  indexer.HandleNextActionByPriority(seconds, name);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(indexer.mTurnOnlyResults);
  indexer.RefreshStatusAfterTurn();
  EXPECT_EQ(SnapshotStatus(indexer), 202);
  EXPECT_FALSE(indexer.mStatusStale);

  // A turn that handled anything besides results rebuilds it at once.
  indexer.mStatus = 1;
  indexer.mActionQueue.Put(MakeAction(IndexerAction::kActionCrawlerResult, 2, "CrawlingPaused"));
  indexer.mActionQueue.Put(MakeAction(IndexerAction::kActionQuery, 1, "GetIndexInfo"));
  indexer.HandleNextActionByPriority(seconds, name);
  EXPECT_FALSE(indexer.mTurnOnlyResults);
  indexer.RefreshStatusAfterTurn();
  EXPECT_EQ(SnapshotStatus(indexer), 1);
  ReleaseIndexerLeftovers(indexer);
}

}  // namespace
