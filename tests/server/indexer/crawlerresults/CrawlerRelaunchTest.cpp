// The real crawler killed in the middle of a crawl: the link's receiver reports its exit,
// the indexer collects it, launches a new crawler and queues the interrupted step again
// with its resume point in Config, and no hand-over file of either launch is left behind.
// What was indexed before the resume point is committed before the point is saved.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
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
    mRoot = mTemp / "tree";
    KsCreateFolder(mRoot);
    for (int i = 0; i < kFiles; ++i) KsWriteFileAtomic(File(i), "words");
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

  std::vector<std::string> HandOverFiles() const {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(KsStandardFolder(kKsTemporaryFolder, true))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("KestrunCrawler", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // The tree's files, in the crawl's order.
  std::string File(int i) const {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    return mRoot + "/" + name;
  }

  static constexpr int kFiles = 20;
  CrawlingIndexer* mCrawling = nullptr;
  std::string mRoot;
};

TEST_F(CrawlerRelaunchTest, KilledCrawlerIsRelaunchedAndTheStepResumesAtTheFirstWaitingFile) {
  // One extractor allowed: the crawler pauses after 12 files, and with 12 waiting for their
  // contents (more than 3) it stays paused, holding the crawl mid-way.
  mIndexer->mExtractors.max = 1;
  mIndexer->mCrawlerQueue = {Step(mRoot, 2)};
  mIndexer->CheckCrawlerQueue(true);
  ASSERT_TRUE(mIndexer->mCrawl.running);
  const int32_t first = mIndexer->mCrawler.pid;
  ASSERT_GT(first, 0);
  EXPECT_EQ(HandOverFiles(), std::vector<std::string>{});

  ASSERT_TRUE(HandleActionsUntil(IndexerAction::kActionCrawlerResult, "CrawlingPaused"));
  ASSERT_EQ(mCrawling->reported.size(), 12u);
  ASSERT_EQ(mCrawling->reported.front(), File(0));
  EXPECT_TRUE(mIndexer->mCrawl.paused);

  ASSERT_TRUE(KsTerminateProcess(first, true));
  mCrawling->reported.clear();
  ASSERT_TRUE(HandleActionsUntil(IndexerAction::kActionCrawlerExited));

  // A new crawler serves the index; the killed one was collected.
  EXPECT_GT(mIndexer->mCrawler.pid, 0);
  EXPECT_NE(mIndexer->mCrawler.pid, first);
  EXPECT_FALSE(KsFileExists("/proc/" + std::to_string(first)));
  EXPECT_FALSE(mIndexer->mQuit);
  EXPECT_TRUE(mIndexer->CrawlerLinkUp());
  EXPECT_EQ(HandOverFiles(), std::vector<std::string>{});
  EXPECT_NE(LogText().find("    will resume at path " + File(0) + "\n"), std::string::npos);

  // The step was saved in Config with the first file that never got its contents, queued
  // again from there and started at once: its resume point was handed to the new crawler,
  // whose crawl begins at that file (not after the last one reported).
  ASSERT_EQ(Describe(mIndexer->mCrawlerQueue), std::vector<std::string>{mRoot + ":2"});
  EXPECT_TRUE(mIndexer->mCrawl.running);
  EXPECT_EQ(mIndexer->mStatus, 201);
  EXPECT_TRUE(mIndexer->mCrawlerQueue.front().resumePath.empty());
  EXPECT_EQ(ReadText(ConfigPath()).find("<ResumePath>"), std::string::npos);
  ASSERT_TRUE(HandleActionsUntil(IndexerAction::kActionCrawlerResult, "CrawlingPaused"));
  ASSERT_FALSE(mCrawling->reported.empty());
  EXPECT_EQ(mCrawling->reported.front(), File(0));
}

// Saved ahead of the last commit, the resume point would have an indexer killed before its
// next commit resume past files whose documents went with it: the exit commits first. A
// commit that fails (a full disk) dropped those documents, and the step is to be crawled
// again from its start.
TEST_F(CrawlerRelaunchTest, WhatCameBeforeTheResumePointIsCommittedFirst) {
  struct Case {
    const char* name;
    bool diskFull;
  };
  const Case cases[] = {{"committed", false}, {"a full disk", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mEngine = kestrun_test::OpenEngine(IndexPath(), *mIndexer);
    mIndexer->mEngine = mEngine.get();
    mIndexer->mIndexVersionMajor = 3;
    mIndexer->mIndexVersionMinor = 0;
    mIndexer->mNextCommitTime = CDateTime::CurrentSeconds() + 3600;  // not due
    mIndexer->mLastDiskCheck = CDateTime::CurrentSeconds();
    mIndexer->mDiskFull = false;
    mIndexer->mStatus = 100;
    mIndexer->mExtractors.max = 1;
    mIndexer->mCrawlerQueue = {Step(mRoot, 1)};
    mIndexer->CheckCrawlerQueue(true);
    ASSERT_TRUE(mIndexer->mCrawl.running);
    ASSERT_TRUE(HandleActionsUntil(IndexerAction::kActionCrawlerResult, "CrawlingPaused"));

    // Files up to the sixth are in the index, the fourth's document not yet committed.
    mIndexer->mExtractionQueue.clear();
    mIndexer->mProgress.lastCrawled = File(5);
    Indexer::DocData record;
    mIndexer->AllocDocData(File(3).c_str(), "", "", 1700000000, 0, 0, 0, 5, 0, false, true, "", "",
                           0, "", record);
    int64_t seconds = 0;
    const int32_t pending = mIndexer->AddToIndex(File(3), false, u"", u"", u"", u"", u"", u"", "",
                                                 u"", u"", record, false, seconds, U16(mRoot));
    ASSERT_GT(pending, 0);
    if (c.diskFull) {
      mEngine->Internals().beforeCommit = [] {
        throw Xapian::DatabaseError("Error writing block 7", ENOSPC);
      };
    }
    const size_t logStart = LogText().size();
    ASSERT_TRUE(KsTerminateProcess(mIndexer->mCrawler.pid, true));
    mCrawling->reported.clear();
    ASSERT_TRUE(HandleActionsUntil(IndexerAction::kActionCrawlerExited));
    mEngine->Internals().beforeCommit = nullptr;

    const std::string resumeLine = "    will resume at path " + (c.diskFull ? "" : File(5)) + "\n";
    EXPECT_NE(LogText().find(resumeLine, logStart), std::string::npos) << LogText();
    kestrun_test::OpenOptions readOnly;
    readOnly.writable = false;
    readOnly.createIfMissing = false;
    EXPECT_EQ(kestrun_test::OpenEngine(IndexPath(), *mIndexer, readOnly)->DocumentExists(pending),
              !c.diskFull);
    // The new crawl begins at the resume point, or at the step's start without one (the
    // disk has room again by the time the step is queued).
    ASSERT_EQ(Describe(mIndexer->mCrawlerQueue), std::vector<std::string>{mRoot + ":1"});
    EXPECT_TRUE(mIndexer->mCrawl.running);
    ASSERT_TRUE(HandleActionsUntil(IndexerAction::kActionCrawlerResult, "CrawlingPaused"));
    ASSERT_FALSE(mCrawling->reported.empty());
    EXPECT_EQ(mCrawling->reported.front(), c.diskFull ? File(0) : File(5));
    mIndexer->mCrawlerCommandQueue.Abort();
    WaitForLinkThreads();
    mIndexer->ReapCrawlerProcess();
    mIndexer->mCrawlerCommandQueue.Unabort();
    DrainCrawlerCommands();
    // What the ended link posted last (its exit) is no part of the next case.
    IndexerAction::Action left;
    while (mIndexer->mActionQueue.TimedGet(&left, 0)) {
    }
    mIndexer->mCrawl.running = false;
    mIndexer->mEngine = nullptr;
    mEngine.reset();
  }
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
