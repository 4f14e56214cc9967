// The real crawler killed in the middle of a crawl: the link's receiver reports its exit,
// the indexer collects it, launches a new crawler and queues the interrupted step again
// with its resume point in Config, and no hand-over file of either launch is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CrawlerMessages.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/StandardFolders.h"
#include "runtime/TextConversion.h"
#include "server/indexer/config/ConfigTestSupport.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"

namespace {

using config_test::ConfigFixture;
using config_test::Describe;
using config_test::ReadText;
using config_test::Step;
using config_test::U16;

// The per-file decision's part here: every file reported waits for its contents, in
// crawl order, as an extractable file does.
class CrawlingIndexer : public Indexer {
 public:
  CrawlingIndexer() : Indexer("/x/KSServerFileIndexer", {}) {}
  void HandleFileRef(mxml_node_t* element, std::string& /*name*/) override {
    const CrawlerMessages::FileReference file = CrawlerMessages::ReadFileReference(element);
    mProgress.lastCrawled = file.path;
    reported.push_back(file.path);
    DocExtraction extraction;
    extraction.path = file.path;
    mExtractionQueue.push_back(extraction);
  }
  std::vector<std::string> reported;
};

class CrawlerRelaunchTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    auto indexer = std::make_unique<CrawlingIndexer>();
    indexer->mIndexPath = IndexPath();
    mCrawling = indexer.get();
    mIndexer = std::move(indexer);
    KsCreateFolder(IndexPath());
    AttachLog();
    mIndexer->mLog->SetCategory(0xC5);
    mIndexer->mCrawler.path = U16(KS_CRAWLER_PROGRAM);
    // No extractor may run: a paused crawler then stays paused, holding the crawl mid-way.
    mIndexer->mExtractors.max = 0;
    mRoot = mTemp / "tree";
    KsCreateFolder(mRoot);
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}) {
      KsWriteFileAtomic(mRoot + "/" + name, "words");
    }
  }

  void TearDown() override {
    mIndexer->mCrawlerCommandQueue.Abort();
    WaitForLinkThreads();
    mIndexer->ReapCrawlerProcess();
    mIndexer->mCrawlerCommandQueue.Unabort();
    ConfigFixture::TearDown();
  }

  void WaitForLinkThreads() {
    const int64_t deadline = CDateTime::MonotonicMicroseconds() + 20000000;
    while (CDateTime::MonotonicMicroseconds() < deadline) {
      if (mIndexer->CrawlerLinkThreadsGone()) return;
      CThread::Sleep(0.01);
    }
    ADD_FAILURE() << "the crawler link's threads did not end";
  }

  // Plays the indexer thread: hands each posted action to the dispatch until one of kind
  // (and, for a result, of that element) has been handled; false after 20 s.
  bool HandleActionsUntil(int32_t kind, const std::string& element = "") {
    const int64_t deadline = CDateTime::MonotonicMicroseconds() + 20000000;
    while (CDateTime::MonotonicMicroseconds() < deadline) {
      IndexerAction::Action action;
      if (!mIndexer->mActionQueue.TimedGet(&action, 100000)) continue;
      const int32_t handledKind = action.kind;
      const std::string name(action.node ? XMLHelper::GetElementName(action.node.get()) : "");
      std::string text;
      bool continueFlag = false;
      mIndexer->HandleAction(std::move(action), text, continueFlag);
      if (handledKind == kind && (element.empty() || name == element)) return true;
    }
    return false;
  }

  void StartCrawl(int32_t pauseAfter) {
    CrawlerMessages::StartCrawling start;
    start.path = mRoot;
    start.pauseAfterNbItems = pauseAfter;
    CrawlerCommand command;
    command.node = CrawlerMessages::Build(start);
    mIndexer->mCrawlerCommandQueue.Put(std::move(command));
  }

  std::vector<std::string> HandOverFiles() const {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(KsStandardFolder(kKsTemporaryFolder, true))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("KestrunCrawler", 0) == 0) names.push_back(name);
    }
    return names;
  }

  CrawlingIndexer* mCrawling = nullptr;
  std::string mRoot;
};

TEST_F(CrawlerRelaunchTest, KilledCrawlerIsRelaunchedAndTheStepResumesAtTheFirstWaitingFile) {
  mIndexer->mCrawlerQueue = {Step(mRoot, 2)};
  ASSERT_TRUE(mIndexer->StartCrawlerAndCrawlerThreads());
  const int32_t first = mIndexer->mCrawler.pid;
  ASSERT_GT(first, 0);
  EXPECT_EQ(HandOverFiles(), std::vector<std::string>{});

  StartCrawl(3);
  ASSERT_TRUE(HandleActionsUntil(IndexerAction::kActionCrawlerResult, "CrawlingPaused"));
  ASSERT_EQ(mCrawling->reported,
            (std::vector<std::string>{mRoot + "/a.txt", mRoot + "/b.txt", mRoot + "/c.txt"}));
  EXPECT_TRUE(mIndexer->mCrawl.paused);

  ASSERT_TRUE(KsTerminateProcess(first, true));
  ASSERT_TRUE(HandleActionsUntil(IndexerAction::kActionCrawlerExited));

  // A new crawler serves the index; the killed one was collected.
  EXPECT_GT(mIndexer->mCrawler.pid, 0);
  EXPECT_NE(mIndexer->mCrawler.pid, first);
  EXPECT_FALSE(KsFileExists("/proc/" + std::to_string(first)));
  EXPECT_FALSE(mIndexer->mQuit);
  EXPECT_TRUE(mIndexer->CrawlerLinkUp());
  EXPECT_EQ(HandOverFiles(), std::vector<std::string>{});

  // The step is queued again, resuming at the first file that never got its contents.
  ASSERT_EQ(Describe(mIndexer->mCrawlerQueue), std::vector<std::string>{mRoot + ":2"});
  EXPECT_EQ(mIndexer->mCrawlerQueue.front().resumePath, U16(mRoot + "/a.txt"));
  EXPECT_NE(ReadText(ConfigPath()).find("<ResumePath>" + mRoot + "/a.txt</ResumePath>"),
            std::string::npos);
  EXPECT_TRUE(mIndexer->mExtractionQueue.empty());

  // The new crawler crawls: from the resume point, every file to the end.
  mCrawling->reported.clear();
  CrawlerMessages::StartCrawling resumed;
  resumed.path = mRoot;
  resumed.resumeAtPath = mRoot + "/a.txt";
  CrawlerCommand command;
  command.node = CrawlerMessages::Build(resumed);
  mIndexer->mCrawlerCommandQueue.Put(std::move(command));
  ASSERT_TRUE(HandleActionsUntil(IndexerAction::kActionCrawlerResult, "CrawlingDone"));
  EXPECT_EQ(mCrawling->reported.size(), 6u);
}

TEST_F(CrawlerRelaunchTest, TheCrawlerEndsWithTheRunOfItsIndexer) {
  ASSERT_TRUE(mIndexer->StartCrawlerAndCrawlerThreads());
  const int32_t crawler = mIndexer->mCrawler.pid;
  ASSERT_GT(crawler, 0);
  mIndexer->StopServingAndCloseIndex();
  EXPECT_TRUE(mIndexer->CrawlerLinkThreadsGone());
  EXPECT_EQ(mIndexer->mCrawler.pid, 0);
  EXPECT_FALSE(KsFileExists("/proc/" + std::to_string(crawler)));
}

}  // namespace
