// The archive after an update: taken when the update has ended (its end marker, or for a
// first indexing the empty queue), so that it holds what the update left; at once when the
// update queued nothing; never after an update the settings do not name, nor after an
// aborted one. The crawls end as the crawler's last result ends them, without a crawler.
#include <string>
#include <vector>

#include "engine/KestrunMaintenance.h"
#include "indexer/IndexSettingsXML.h"
#include "server/indexer/archive/ArchiveTestSupport.h"

namespace archive_test {
namespace {

class ArchiveAfterUpdateTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    ArchiveFixture::SetUp();
    IndexedLocation location;
    IndexSettingsXML::LocationForPath(KsUTF8ToUTF16(DataFolder() + "/docs"), 0xFFF9FFFF, 2, false,
                                      location);
    location.Enabled = true;
    location.CustomLocationVersion = 1;
    mLocation = location;
  }

  bool ArchiveStarted() const {
    KestrunInformation information;
    mEngine->GetInformation(information);
    return information.archiveStatus != Kestrun::kArchiveNone;
  }

  // One turn of the scheduler, and the end of the crawl it started, as the crawler's last
  // result ends it (the update met the first document only). False once nothing was left
  // to crawl.
  bool CrawlHead() {
    mIndexer->CheckCrawlerQueue(true);
    if (!mIndexer->mCrawl.running) return false;
    mIndexer->mCrawl.done = true;
    mIndexer->mProgress.locationItemCount = 1;
    mIndexer->mSeenDocuments = {1};
    mIndexer->TerminateCrawlerSession();
    return true;
  }

  // The documents of the archive once restored.
  int64_t ArchivedDocuments() {
    const std::string restored = mTemp / "Restored.ksindex";
    std::filesystem::remove_all(restored);
    kestrun::ExtractArchive(ArchivePath(), restored, "");
    kestrun_test::PathComparator paths;
    KestrunStatistics statistics;
    kestrun_test::OpenEngine(restored, paths)->GetStatistics(statistics);
    return statistics.documents - statistics.obsoleteDocuments;
  }

  IndexedLocation mLocation;
};

TEST_F(ArchiveAfterUpdateTest, TheArchiveWaitsForTheEndOfItsUpdate) {
  struct Case {
    const char* name;
    bool scheduled;
    int documents;  // 0: a first indexing, which has no markers and a contents phase
    int crawls;     // crawls before the update has ended
    int64_t archived;
  };
  const Case cases[] = {
      {"an update asked for", false, 3, 1, 1},  // the update removed the two it did not meet
      {"a scheduled update", true, 3, 1, 1},
      {"a first indexing", false, 0, 2, 0},  // names, then contents
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(IndexPath());
    KsCreateFolder(IndexPath());
    std::filesystem::remove(ArchivePath());
    OpenEngine(c.documents);
    mIndexer->mSettings.IndexedLocations = {mLocation};
    mIndexer->mSettings.ArchiveAfterManualUpdate = !c.scheduled;
    mIndexer->mSettings.ArchiveAfterScheduledUpdate = c.scheduled;

    mIndexer->HandleUpdate(c.scheduled);
    EXPECT_FALSE(ArchiveStarted());
    for (int crawl = 0; crawl < c.crawls; ++crawl) {
      ASSERT_TRUE(CrawlHead()) << crawl;
      // The end of a crawl is not the end of the turn: the scheduler's next look takes it.
      EXPECT_FALSE(ArchiveStarted()) << crawl;
    }
    EXPECT_FALSE(CrawlHead());
    EXPECT_TRUE(mIndexer->mCrawlerQueue.empty());
    ASSERT_TRUE(ArchiveStarted());
    ASSERT_TRUE(HandleArchiveCreated());
    EXPECT_EQ(ArchivedDocuments(), c.archived);
    // Once only.
    EXPECT_FALSE(CrawlHead());
    EXPECT_FALSE(HandleUntil([&] { return mArchivesCreated > 1; }, 0.3));
    mArchivesCreated = 0;
    mIndexer->mEngine = nullptr;
    mEngine.reset();
  }
}

TEST_F(ArchiveAfterUpdateTest, OnlyTheUpdatesTheSettingsNameAreFollowedByAnArchive) {
  struct Case {
    const char* name;
    bool afterManual, afterScheduled, scheduled, locations;
    bool atOnce, later;
  };
  const Case cases[] = {
      {"manual, asked after manual ones", true, false, false, true, false, true},
      {"scheduled, asked after manual ones", true, false, true, true, false, false},
      {"manual, asked after scheduled ones", false, true, false, true, false, false},
      {"neither asked", false, false, false, true, false, false},
      {"nothing to crawl: at once", true, false, false, false, true, false},
  };
  OpenEngine(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mIndexer->mSettings.IndexedLocations.clear();
    if (c.locations) mIndexer->mSettings.IndexedLocations = {mLocation};
    mIndexer->mSettings.ArchiveAfterManualUpdate = c.afterManual;
    mIndexer->mSettings.ArchiveAfterScheduledUpdate = c.afterScheduled;
    mIndexer->HandleUpdate(c.scheduled);
    EXPECT_EQ(HandleUntil([&] { return mArchivesCreated > 0; }, c.atOnce ? kWaitSeconds : 0.2),
              c.atOnce);
    while (CrawlHead()) {
    }
    EXPECT_EQ(HandleUntil([&] { return mArchivesCreated > 0; }, c.later ? kWaitSeconds : 0.2),
              c.atOnce || c.later);
    mArchivesCreated = 0;
  }
}

TEST_F(ArchiveAfterUpdateTest, AnAbortedUpdateDropsItsArchive) {
  OpenEngine(2);
  mIndexer->mSettings.IndexedLocations = {mLocation};
  mIndexer->mSettings.ArchiveAfterManualUpdate = true;
  Admin("<UpdateIndex/>");
  mIndexer->CheckCrawlerQueue(true);
  ASSERT_TRUE(mIndexer->mCrawl.running);
  Admin("<AbortUpdate/>");
  EXPECT_NE(LogText().find("The archive after the update is dropped with the update\n"),
            std::string::npos);
  // The aborted crawl ends; no archive follows.
  mIndexer->mCrawl.done = true;
  mIndexer->mProgress.locationItemCount = 1;
  mIndexer->TerminateCrawlerSession();
  EXPECT_FALSE(CrawlHead());
  EXPECT_FALSE(ArchiveStarted());

  // The next update asked for has its archive again.
  Admin("<UpdateIndex/>");
  while (CrawlHead()) {
  }
  EXPECT_TRUE(HandleArchiveCreated());
}

}  // namespace
}  // namespace archive_test
