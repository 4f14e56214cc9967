// The crawl queue's scheduler: what "StartCrawling" the head step becomes, the status and
// progress of its phase, the markers it takes off the head, when it starts nothing, and the
// phase lines of both logs. No crawler program is set, so the command waits in the crawler
// command queue, where the tests read it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/CrawlerMessages.h"
#include "server/indexer/config/ConfigTestSupport.h"

namespace {

using namespace config_test;
using X = std::vector<std::string>;

class CrawlSchedulerTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    mIndexer->mExtractors.max = 6;
  }

  // The "StartCrawling" commands queued for the crawler, taken off the queue.
  std::vector<CrawlerMessages::StartCrawling> SentStarts() {
    std::vector<CrawlerMessages::StartCrawling> starts;
    CrawlerCommand command;
    while (mIndexer->mCrawlerCommandQueue.TimedGet(&command, 0)) {
      starts.push_back(CrawlerMessages::ReadStartCrawling(command.node.get()));
    }
    return starts;
  }

  void AttachBenchmarkLog() {
    mIndexer->mBenchmarkLog = new CLogFile();
    mIndexer->mBenchmarkLog->Open(mTemp / "bench.log", 0);
  }
  std::string BenchmarkText() const { return ReadText(mTemp / "bench.log"); }

  void TearDown() override {
    delete mIndexer->mBenchmarkLog;
    mIndexer->mBenchmarkLog = nullptr;
    ConfigFixture::TearDown();
  }
};

TEST_F(CrawlSchedulerTest, TheHeadStepBecomesItsStartCrawling) {
  CrawlerQueueElem step = Step("/data/A", 0, 15);
  step.location.FileTypes = 0x1234;
  step.location.IndexInvisibleFlags = 31;
  step.location.IgnoredFolders = {u"/data/A/skip"};
  step.location.OnlyIndexInsideFolderPatterns = {u"inside*"};
  step.location.OnlyIndexFilePatterns = {u"*.txt", u"*.md"};
  mIndexer->mCrawlerQueue = {step, Step("/data/B", 0)};
  mIndexer->CheckCrawlerQueue(true);

  const std::vector<CrawlerMessages::StartCrawling> starts = SentStarts();
  ASSERT_EQ(starts.size(), 1u);
  const CrawlerMessages::StartCrawling& start = starts[0];
  EXPECT_EQ(start.path, "/data/A");
  EXPECT_EQ(start.pathFlags, 15);
  EXPECT_EQ(start.fileTypeMask, 0x1234);
  EXPECT_FALSE(start.onlyExtractable);
  EXPECT_EQ(start.ignoreFolders, X{"/data/A/skip"});
  EXPECT_EQ(start.onlyIndexInsideFolderPatterns, X{"inside*"});
  EXPECT_EQ(start.onlyIndexFilePatterns, (X{"*.txt", "*.md"}));
  EXPECT_EQ(start.indexInvisibleFlags, 31);
  // Twelve reported files per extractor process allowed, then a pause.
  EXPECT_EQ(start.pauseAfterNbItems, 72);
  EXPECT_TRUE(start.resumeAtPath.empty());
  EXPECT_TRUE(mIndexer->mCrawl.running);

  // One crawl at a time: the next turn starts nothing while it runs.
  mIndexer->mStatus = 100;
  mIndexer->CheckCrawlerQueue(true);
  EXPECT_TRUE(SentStarts().empty());
}

TEST_F(CrawlSchedulerTest, OnlyExtractableForTheContentsPhaseOrANamesOnlyLocation) {
  struct Case {
    int32_t phase;
    bool namesOnly;
    bool onlyExtractable;
  };
  for (const Case& c :
       {Case{0, false, false}, Case{1, false, false}, Case{2, false, true}, Case{0, true, true}}) {
    SCOPED_TRACE(std::to_string(c.phase) + (c.namesOnly ? " names only" : ""));
    CrawlerQueueElem step = Step("/data/A", c.phase);
    step.location.OnlyIndexFilenameWhenIndexingContent = c.namesOnly;
    mIndexer->mCrawlerQueue = {step};
    mIndexer->mStatus = 100;
    mIndexer->mCrawl.running = false;
    mIndexer->CheckCrawlerQueue(true);
    const std::vector<CrawlerMessages::StartCrawling> starts = SentStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].onlyExtractable, c.onlyExtractable);
  }
}

TEST_F(CrawlSchedulerTest, AResumePointIsSentOnceAndLeavesConfig) {
  CrawlerQueueElem step = Step("/data/A", 0);
  step.resumePath = u"/data/A/m/n.txt";
  step.resumeProgress = 41;
  step.resetProgress = true;
  mIndexer->mCrawlerQueue = {step};
  mIndexer->WriteConfigFile(true);
  ASSERT_NE(ReadText(ConfigPath()).find("<ResumePath>"), std::string::npos);

  mIndexer->CheckCrawlerQueue(true);
  const std::vector<CrawlerMessages::StartCrawling> starts = SentStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].resumeAtPath, "/data/A/m/n.txt");
  // The progress goes on from where the interrupted crawl was.
  EXPECT_EQ(mIndexer->mProgress.itemsDone, 41);
  EXPECT_EQ(mIndexer->mProgress.itemsDoneAtStart, 41);
  EXPECT_TRUE(mIndexer->mCrawlerQueue.front().resumePath.empty());
  EXPECT_EQ(mIndexer->mCrawlerQueue.front().resumeProgress, 0);
  EXPECT_EQ(ReadText(ConfigPath()).find("<ResumePath>"), std::string::npos);
}

TEST_F(CrawlSchedulerTest, StatusAndProgressFollowThePhase) {
  struct Case {
    int32_t phase;
    bool reset;
    int32_t status;
    int32_t itemsDone;
    int32_t itemsTotal;
    int32_t itemsNextPhase;
  };
  // Before each case: 5 done, 9 counted for the contents phase; the index holds 3 documents.
  const Case cases[] = {
      {0, true, 202, 0, 3, 9},   // an update counts against the documents it may meet
      {0, false, 202, 5, 3, 9},  // a step that continues the period keeps its count
      {1, true, 200, 0, 0, 0},   // names: nothing known to count against yet
      {1, false, 200, 5, 0, 9},
      {2, true, 201, 0, 9, 9},  // contents: the files the names phase found extractable
      {2, false, 201, 5, 9, 9},
  };
  OpenEngine(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.phase) + (c.reset ? " reset" : " continued"));
    CrawlerQueueElem step = Step("/data/A", c.phase);
    step.resetProgress = c.reset;
    mIndexer->mCrawlerQueue = {step};
    mIndexer->mStatus = 100;
    mIndexer->mCrawl.running = false;
    mIndexer->mProgress.itemsDone = 5;
    mIndexer->mProgress.itemsNextPhase = 9;
    mIndexer->mProgress.lastCrawled = "/data/A/old";
    mIndexer->CheckCrawlerQueue(true);
    EXPECT_EQ(mIndexer->mStatus, c.status);
    EXPECT_EQ(mIndexer->mProgress.itemsDone, c.itemsDone);
    EXPECT_EQ(mIndexer->mProgress.itemsTotal, c.itemsTotal);
    EXPECT_EQ(mIndexer->mProgress.itemsNextPhase, c.itemsNextPhase);
    EXPECT_TRUE(mIndexer->mProgress.lastCrawled.empty());
    EXPECT_EQ(mIndexer->mNextCommitTime, mIndexer->mCrawl.startTime + 600);
    EXPECT_EQ(SentStarts().size(), 1u);
  }
}

TEST_F(CrawlSchedulerTest, MarkersAtTheHead) {
  struct Case {
    const char* name;
    std::deque<CrawlerQueueElem> queue;
    X queueAfter;
    bool started;
    bool pruneArmed;
  };
  const Case cases[] = {
      {"an update begins",
       {StartMarker(), Step("/data/A", 0), EndMarker()},
       {"/data/A:0", "E"},
       true,
       true},
      {"a start marker alone", {StartMarker()}, {}, false, true},
      // Its steps were removed before any ran: it saw nothing and prunes nothing.
      {"an end marker with no crawl before it",
       {EndMarker(), Step("/data/B", 0)},
       {"/data/B:0"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mIndexer->mCrawlerQueue = c.queue;
    mIndexer->mStatus = 100;
    mIndexer->mCrawl.running = false;
    mIndexer->mPruneArmed = false;
    mIndexer->mKeepOrphans = true;
    mIndexer->mSeenDocuments = {7, 8};
    mIndexer->CheckCrawlerQueue(true);
    EXPECT_EQ(Describe(mIndexer->mCrawlerQueue), c.queueAfter);
    EXPECT_EQ(SentStarts().size(), c.started ? 1u : 0u);
    EXPECT_EQ(mIndexer->mPruneArmed, c.pruneArmed);
    if (c.pruneArmed) {
      EXPECT_FALSE(mIndexer->mKeepOrphans);
      EXPECT_TRUE(mIndexer->mSeenDocuments.empty());
    }
  }
}

TEST_F(CrawlSchedulerTest, NothingStartsWhileTheIndexerIsBusyOrTheDiskFull) {
  mIndexer->mCrawlerQueue = {Step("/data/A", 0)};
  mIndexer->mStatus = 202;
  mIndexer->CheckCrawlerQueue(true);
  EXPECT_TRUE(SentStarts().empty());

  // Full when last looked at, room now: the scheduler looks again (the last look is more
  // than 10 s old) and goes on without being asked.
  mIndexer->mStatus = 1;
  mIndexer->mDiskFull = true;
  mIndexer->mLastDiskCheck = 0;
  mIndexer->CheckCrawlerQueue(true);
  EXPECT_EQ(SentStarts().size(), 1u);
  EXPECT_EQ(mIndexer->mStatus, 202);
}

TEST_F(CrawlSchedulerTest, PhasesAreLoggedOnlyUnderTheirBit) {
  OpenEngine(2);
  AttachLog();
  AttachBenchmarkLog();
  for (const uint32_t bits : {0x80u, 0xC5u}) {
    SCOPED_TRACE(bits);
    mIndexer->mLog->SetCategory(bits);
    CrawlerQueueElem step = Step("/data/A", 0);
    step.location.FileTypes = 0xABCD;
    step.location.LastIndexedFileTypes = 0x12;
    mIndexer->mCrawlerQueue = {step};
    mIndexer->mStatus = 100;
    mIndexer->mCrawl.running = false;
    const size_t logBefore = LogText().size();
    const size_t benchBefore = BenchmarkText().size();
    mIndexer->CheckCrawlerQueue(true);

    // The step ends (as the end of a crawl does it) and the queue is empty.
    mIndexer->mCrawlerQueue.clear();
    mIndexer->mCrawl.running = false;
    mIndexer->mStatus = 100;
    mIndexer->CheckCrawlerQueue(true);
    EXPECT_EQ(mIndexer->mCrawl.phaseStartTime, 0);

    const std::string log = LogText().substr(logBefore);
    const std::string bench = BenchmarkText().substr(benchBefore);
    const bool on = (bits & 0x40) != 0;
    for (const std::string& line :
         {std::string("Starting indexing phase (updating in existing index)\n"),
          std::string("Starting indexing updates for location : /data/A (fileTypes=0x0000abcd, "
                      "lastFileTypes=0x00000012)\n"),
          std::string("Completed indexing phase (updating in existing index) done in 00:00:0")}) {
      EXPECT_EQ(log.find(line) != std::string::npos, on) << line << log;
    }
    for (const std::string& line : {std::string("------------------------------------\n"),
                                    std::string("Number of documents in the index: 2\n"),
                                    std::string("Number of active documents in the index: 2\n"),
                                    std::string("Stored documents : 0.000 GB\n")}) {
      EXPECT_EQ(bench.find(line) != std::string::npos, on) << line << bench;
    }
  }
}

}  // namespace
