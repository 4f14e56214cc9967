// The dispatch of crawler and extractor results on the indexer thread: which handler each
// element reaches, when a paused crawler is resumed, when a crawl ends (also after a handler
// failed), and the crawler-exited action's resume point, queue and Config.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "indexer/pipeline/ExtractorThread.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "server/indexer/config/ConfigTestSupport.h"
#include "xml/XMLHelper.h"

namespace {

using config_test::ConfigFixture;
using config_test::Custom;
using config_test::Describe;
using config_test::ReadText;
using config_test::Step;
using config_test::U16;
using X = std::vector<std::string>;

// Records the calls the dispatch makes; an extraction result takes its document off the
// extraction queue, as the real handlers do, and may be told to fail.
class WatchingIndexer : public Indexer {
 public:
  WatchingIndexer() : Indexer("/x/KSServerFileIndexer", {}) {}

  void HandleFileRef(mxml_node_t* /*element*/, std::string& /*name*/) override {
    calls.push_back("FileRef");
  }
  void HandlePrivilegeError(mxml_node_t* /*element*/) override {
    calls.push_back("PrivilegeError");
  }
  void HandleFileContent(mxml_node_t* /*element*/, std::string& /*name*/) override {
    calls.push_back("FileContent");
    TakeFront();
    if (failContent) throw std::runtime_error("content handler failed");
  }
  void HandleBlacklist(mxml_node_t* /*element*/) override {
    calls.push_back("Blacklist");
    TakeFront();
  }
  void StartAnExtractorIfNeeded() override { calls.push_back("StartExtractor"); }
  void TerminateCrawlerSession() override { calls.push_back("Terminate"); }
  void CheckCrawlerQueue(bool restartPhaseClock) override {
    calls.push_back(restartPhaseClock ? "CheckQueue(true)" : "CheckQueue(false)");
  }

  void TakeFront() {
    if (!mExtractionQueue.empty()) mExtractionQueue.pop_front();
  }

  X calls;
  bool failContent = false;
};

class CrawlerResultsTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    auto watching = std::make_unique<WatchingIndexer>();
    watching->mIndexPath = IndexPath();
    mWatching = watching.get();
    mIndexer = std::move(watching);
    mIndexer->mExtractors.max = 2;
    ExtractorThread::sUnprocessedExtractorResults = 0;
  }

  // Hands the indexer one result element as the core does (kind 2000); returns the action's
  // name.
  std::string Result(const char* element) {
    IndexerAction::Action action;
    action.kind = IndexerAction::kActionCrawlerResult;
    action.priority = 2;
    action.node.reset(XMLHelper::AddElement(nullptr, element));
    std::string name;
    bool continueFlag = true;
    mIndexer->HandleAction(std::move(action), name, continueFlag);
    EXPECT_FALSE(continueFlag) << element;
    return name;
  }

  void QueueExtractions(int count) {
    for (int i = 0; i < count; ++i) {
      DocExtraction extraction;
      extraction.path = "/data/A/f" + std::to_string(i);
      mIndexer->mExtractionQueue.push_back(extraction);
    }
  }

  WatchingIndexer* mWatching = nullptr;
};

TEST_F(CrawlerResultsTest, EachElementReachesItsHandler) {
  struct Case {
    const char* element;
    X calls;
    bool done;
    int unprocessedResults;  // after one was counted before the result
    X commands;              // sent to the crawler
  };
  const Case cases[] = {
      {"FileReference", {"FileRef"}, false, 1, {}},
      {"PrivilegeError", {"PrivilegeError"}, false, 1, {}},
      // Nothing waits for extraction: a paused crawler is told to go on at once.
      {"CrawlingPaused", {}, false, 1, {"ResumeCrawling"}},
      // Done with nothing waiting for extraction: the crawl ends at once.
      {"CrawlingDone", {"Terminate", "CheckQueue(true)"}, true, 1, {}},
      {"FileContent", {"StartExtractor", "FileContent"}, false, 0, {}},
      {"BlacklistFile", {"Blacklist"}, false, 1, {}},
      {"SomethingNew", {}, false, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    mWatching->calls.clear();
    mIndexer->mCrawl = {};
    ExtractorThread::sUnprocessedExtractorResults = 1;
    EXPECT_EQ(Result(c.element), std::string("kActionCrawlerResult ") + c.element);
    EXPECT_EQ(mWatching->calls, c.calls);
    EXPECT_FALSE(mIndexer->mCrawl.paused);
    EXPECT_EQ(mIndexer->mCrawl.done, c.done);
    EXPECT_EQ(ExtractorThread::sUnprocessedExtractorResults.load(), c.unprocessedResults);
    EXPECT_EQ(DrainCrawlerCommands(), c.commands);
  }
}

TEST_F(CrawlerResultsTest, PausedCrawlerResumesOnceThreeExtractionsPerExtractorWait) {
  // Two extractor processes allowed: at most six queued extractions let the crawler go on.
  QueueExtractions(8);
  Result("CrawlingPaused");
  EXPECT_TRUE(mIndexer->mCrawl.paused);
  Result("FileContent");  // 7 left
  EXPECT_TRUE(mIndexer->mCrawl.paused);
  EXPECT_TRUE(DrainCrawlerCommands().empty());

  Result("FileContent");  // 6 left
  EXPECT_FALSE(mIndexer->mCrawl.paused);
  EXPECT_EQ(DrainCrawlerCommands(), X{"ResumeCrawling"});

  // Resumed once: later results send nothing more.
  Result("FileReference");
  Result("FileContent");
  EXPECT_TRUE(DrainCrawlerCommands().empty());
}

TEST_F(CrawlerResultsTest, CrawlEndsWhenTheResultThatEmptiesTheExtractionQueueIsHandled) {
  struct Case {
    const char* last;  // the result that takes the last queued document
  };
  for (const Case& c : {Case{"FileContent"}, Case{"BlacklistFile"}}) {
    SCOPED_TRACE(c.last);
    mIndexer->mCrawl = {};
    mIndexer->mExtractionQueue.clear();
    QueueExtractions(5);
    mWatching->calls.clear();

    Result("CrawlingDone");
    for (int i = 0; i < 4; ++i) Result("FileContent");
    EXPECT_EQ(mIndexer->mExtractionQueue.size(), 1u);
    for (const std::string& call : mWatching->calls) EXPECT_NE(call, "Terminate");

    mWatching->calls.clear();
    Result(c.last);
    const X expected = std::string(c.last) == "FileContent"
                           ? X{"StartExtractor", "FileContent", "Terminate", "CheckQueue(true)"}
                           : X{"Blacklist", "Terminate", "CheckQueue(true)"};
    EXPECT_EQ(mWatching->calls, expected);
  }
}

TEST_F(CrawlerResultsTest, AFailingHandlerStillLetsTheCrawlEndAndIsThrownOn) {
  QueueExtractions(1);
  Result("CrawlingDone");
  mWatching->calls.clear();
  mWatching->failContent = true;
  ExtractorThread::sUnprocessedExtractorResults = 1;

  IndexerAction::Action action;
  action.kind = IndexerAction::kActionCrawlerResult;
  action.node.reset(XMLHelper::AddElement(nullptr, "FileContent"));
  std::string name;
  EXPECT_THROW(mIndexer->HandleCrawlerResult(action, name), std::runtime_error);
  EXPECT_EQ(mWatching->calls,
            (X{"StartExtractor", "FileContent", "Terminate", "CheckQueue(true)"}));
  // The result counts as handled: the extractor pool's growth rule reads this count.
  EXPECT_EQ(ExtractorThread::sUnprocessedExtractorResults.load(), 0);
}

TEST_F(CrawlerResultsTest, CrawlEndOfAnUpdateOnLaunchEndsTheProcess) {
  StarterSettings::Source source;
  source.ID = 7;
  source.RunInBackground = false;
  mIndexer->mServerSettings.Sources.push_back(source);
  mIndexer->mSourceID = 7;
  mIndexer->mUpdateOnLaunch = true;
  Result("CrawlingDone");
  EXPECT_TRUE(mIndexer->mQuit);
}

TEST_F(CrawlerResultsTest, ExitedCrawlerResumesAtTheFirstDocumentStillWaitingForItsContents) {
  struct Case {
    const char* name;
    X waiting;  // the extraction queue
    std::string lastCrawled;
    std::string resumeAt;
  };
  const Case cases[] = {
      // Reported but never indexed: the relaunched crawler must report b and c again.
      {"documents wait", {"/data/A/b", "/data/A/c"}, "/data/A/d", "/data/A/b"},
      {"nothing waits", {}, "/data/A/d", "/data/A/d"},
      {"nothing crawled yet", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A crawl under way: the scheduler has taken the update's start marker off the queue.
    mIndexer->mCrawlerQueue = {Step("/data/A", 2), config_test::EndMarker()};
    mIndexer->mExtractionQueue.clear();
    for (const std::string& path : c.waiting) {
      DocExtraction extraction;
      extraction.path = path;
      mIndexer->mExtractionQueue.push_back(extraction);
    }
    mIndexer->mProgress.lastCrawled = c.lastCrawled;
    mIndexer->mProgress.itemsDone = 41;
    mIndexer->mCrawl.done = true;
    mIndexer->mCrawl.paused = true;
    mIndexer->mStatus = 202;
    mIndexer->mQuit = false;
    mWatching->calls.clear();
    // A command still waiting for the old link goes with it.
    CrawlerCommand stale;
    stale.node.reset(XMLHelper::AddElement(nullptr, "ResumeCrawling"));
    mIndexer->mCrawlerCommandQueue.Put(std::move(stale));

    IndexerAction::Action action;
    action.kind = IndexerAction::kActionCrawlerExited;
    action.priority = 2;
    std::string name;
    bool continueFlag = true;
    mIndexer->HandleAction(std::move(action), name, continueFlag);
    EXPECT_EQ(name, "kActionCrawlerExited");

    // The interrupted step is queued again from Config, without the update's end marker
    // (so nothing is pruned for it), carrying the resume point.
    ASSERT_EQ(Describe(mIndexer->mCrawlerQueue), X{"/data/A:2"});
    EXPECT_EQ(mIndexer->mCrawlerQueue.front().resumePath, U16(c.resumeAt));
    if (!c.resumeAt.empty()) {
      EXPECT_EQ(mIndexer->mCrawlerQueue.front().resumeProgress, 41);
      EXPECT_NE(ReadText(ConfigPath()).find("<ResumePath>" + c.resumeAt + "</ResumePath>"),
                std::string::npos);
    }
    EXPECT_TRUE(mIndexer->mExtractionQueue.empty());
    EXPECT_FALSE(mIndexer->mCrawl.done);
    EXPECT_FALSE(mIndexer->mCrawl.paused);
    EXPECT_EQ(mIndexer->mStatus, 100);
    EXPECT_EQ(mWatching->calls, X{"CheckQueue(false)"});
    EXPECT_TRUE(DrainCrawlerCommands().empty());
    // No crawler program is set: the relaunch fails and the process ends.
    EXPECT_TRUE(mIndexer->mQuit);
    // The queue takes commands again for the next link.
    CrawlerCommand next;
    next.node.reset(XMLHelper::AddElement(nullptr, "AbortCrawling"));
    EXPECT_NO_THROW(mIndexer->mCrawlerCommandQueue.Put(std::move(next)));
    EXPECT_EQ(DrainCrawlerCommands(), X{"AbortCrawling"});
  }
}

TEST_F(CrawlerResultsTest, ExitedCrawlerIsLoggedWithItsResumePoint) {
  AttachLog();
  mIndexer->mLog->SetCategory(0xC5);
  mIndexer->mCrawlerQueue = {Step("/data/A", 1)};
  DocExtraction extraction;
  extraction.path = "/data/A/b";
  mIndexer->mExtractionQueue.push_back(extraction);
  std::string name;
  mIndexer->HandleCrawlerExited(name);
  const std::string log = LogText();
  EXPECT_NE(log.find("### The crawler has exited; extraction queue size=1 ###\n"),
            std::string::npos);
  EXPECT_NE(log.find("    will resume at path /data/A/b\n"), std::string::npos);
  EXPECT_NE(log.find("    failed to relaunch the crawler\n"), std::string::npos);
}

}  // namespace
