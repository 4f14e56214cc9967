// The indexer's whole run, in this process: started from a parameters file as the daemon
// starts it, with its real index, Config, logs and query listener. An idle main loop
// still turns at its bound; a failure inside the loop still ends the run in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"
#include "server/indexer/IndexerTestSupport.h"
#include "support/WaitUntil.h"
#include "threads/CMutex.h"

namespace {

// An Indexer whose main loop can be made to fail: on the turn chosen, the turn first
// leaves work in the index uncommitted, as a crawl would, and then fails.
class FailingTurnIndexer : public Indexer {
 public:
  explicit FailingTurnIndexer(const std::vector<std::string>& arguments)
      : Indexer("/x/KSServerFileIndexer", arguments) {}

  void CalculateNextUpdateTime() override {
    Indexer::CalculateNextUpdateTime();
    if (failOnTurn == 0 || ++turns != failOnTurn) return;
    const int32_t id = kestrun_test::Add(*mEngine, {"words of a crawl", "kept.txt"});
    if (id <= 0) ADD_FAILURE() << mEngine->GetLastProblem();
    throw HierarchicalException(KsClassCode("test"), 5, 1, 0, "the turn failed");
  }

  int failOnTurn = 0;  // 0: never
  int turns = 0;
};

class RunLoop : public ::testing::Test {
 protected:
  RunLoop() {
    indexer_test::UsePrivateFolders(mRoot, mEnvironment);
    KsCreateFolder(mRoot / "indexes", 0700);
    mPackage = mRoot / "indexes/Test.ksindex";
    mParams = mRoot / "run/params";
    mResults = mRoot / "run/results";
    // Ten lines as the daemon writes them; the two secrets are empty (so is their
    // encryption).
    KsWriteFileAtomic(mParams, mRoot / "KSFileCrawler\n" + mRoot / "KSFileExtractor\n" + "1\n" +
                                   mPackage + "\n0\n0\n7\nTest Index\n\n\n");
    KsWriteFileAtomic(mResults, "");
    // The Indexer outlives the test, as it outlives its run in the process: threads it
    // started may still reach it when a fault leaves them running. Like the process's
    // own, it is kept in plain global storage, which the leak checker sees.
    mIndexer = new FailingTurnIndexer({mParams, mResults});
    if (sIndexerCount < std::size(sIndexers)) sIndexers[sIndexerCount++] = mIndexer;
  }

  std::string Config() const { return KsReadFile(mPackage + "/Config"); }
  std::string Log() const {
    const std::string path = mPackage + "/KestrunIndexer.log";
    return KsFileExists(path) ? KsReadFile(path) : std::string();
  }
  bool ListenerRuns() {
    StMutexLocker locker(&mIndexer->mQueryListenerMutex);
    return mIndexer->mQueryListener != nullptr;
  }

  // Volatile: never read back, so the optimiser would otherwise drop the stores.
  static Indexer* volatile sIndexers[8];
  static size_t sIndexerCount;
  ScopedTempDir mRoot;
  ScopedEnvironment mEnvironment;
  std::string mPackage;
  std::string mParams;
  std::string mResults;
  FailingTurnIndexer* mIndexer = nullptr;
};

Indexer* volatile RunLoop::sIndexers[8] = {};
size_t RunLoop::sIndexerCount = 0;

TEST_F(RunLoop, AnIdleLoopTurnsAtItsBound) {
  mIndexer->mMaxIdleWaitMicroseconds = 100000;
  std::atomic<bool> ended{false};
  std::thread run([this, &ended] {
    mIndexer->Run();
    ended = true;
  });
  const bool started = WaitUntil([this] { return KsReadFile(mResults).size() > 0; }, 60);
  EXPECT_TRUE(started) << "no results file";
  if (started) {
    // Nothing is queued and no update is planned. Only a turn of the loop drains the
    // exception queue, so the exception shows in the log once the idle wait has ended.
    mIndexer->mExceptionQueue.Put(
        std::make_unique<HierarchicalException>(KsClassCode("test"), 3, 1, 0, "queued while idle"));
    EXPECT_TRUE(WaitUntil(
        [this] {
          return Log().find(
                     "### HIERARCHICAL EXCEPTION CAUGHT LogExceptionPipe ###\n"
                     "    class=test, what=3, when=1, err=0, name=queued while idle\n") !=
                 std::string::npos;
        },
        10))
        << Log();
  }
  mIndexer->Terminate();
  run.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(mIndexer->mExitStatus, 0);
}

TEST_F(RunLoop, AFailureInTheLoopStillClosesTheIndex) {
  mIndexer->mMaxIdleWaitMicroseconds = 100000;
  mIndexer->failOnTurn = 2;  // after one whole turn, its idle wait included
  mIndexer->Run();           // the failure ends the loop: Run returns by itself
  EXPECT_EQ(mIndexer->turns, 2);

  const std::string log = Log();
  EXPECT_NE(log.find("### HIERARCHICAL EXCEPTION CAUGHT Indexer::Run main ###\n"
                     "    class=test, what=5, when=1, err=0, name=the turn failed\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Stopping Indexer (pid="), std::string::npos) << log;
  // The listener and its connections have ended before Run returned.
  EXPECT_FALSE(ListenerRuns());
  EXPECT_EQ(mIndexer->CountKestrunCommandReceivers(), 0);
  // Closed, with what the failing turn had left uncommitted.
  EXPECT_EQ(mIndexer->mEngine, nullptr);
  // Config says the indexer stopped in order.
  EXPECT_EQ(Config().find("<IndexerPID>"), std::string::npos) << Config();

  kestrun_test::PathComparator comparator;
  auto engine = kestrun_test::OpenEngine(mPackage, comparator);
  KestrunStatistics statistics;
  engine->GetStatistics(statistics);
  EXPECT_EQ(statistics.documents, 1) << "the uncommitted work was lost";
  engine->Close();
}

}  // namespace
