// The disk-space guard: the free space an index needs on its volume, the last look reused
// for 10 s unless forced, and the running crawl aborted once when the volume becomes full.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/CDateTime.h"
#include "server/indexer/config/ConfigTestSupport.h"

namespace {

using namespace config_test;
using X = std::vector<std::string>;

TEST(DiskSpaceThresholdTest, GrowsWithTheIndexUpToTheVolumesCap) {
  struct Case {
    bool startupVolume;
    uint64_t indexSize;
    uint64_t threshold;
  };
  const Case cases[] = {
      {false, 0, 0},  // an empty index never fills a volume
      {true, 0, 0},
      {false, 20000000, 60000000},
      {false, 33333333, 99999999},
      {false, 33333334, 100000000},
      {false, 50000000, 100000000},
      {true, 20000000, 200000000},
      {true, 100000000, 1000000000},
      {true, 100000001, 1000000000},
      {false, UINT64_MAX, 100000000},  // no wrap-around for sizes the products overflow
      {true, UINT64_MAX / 3, 1000000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Indexer::DiskSpaceThreshold(c.startupVolume, c.indexSize), c.threshold)
        << c.startupVolume << " " << c.indexSize;
  }
}

class DiskGuardTest : public ConfigFixture {};

// The volume of the test folder has room for a small index; what it answered last time is
// set by hand.
TEST_F(DiskGuardTest, TheLastLookIsReusedForTenSecondsUnlessForced) {
  OpenEngine(3);
  const int64_t now = CDateTime::CurrentSeconds();
  mIndexer->mDiskFull = true;
  mIndexer->mStatus = 1;
  mIndexer->mLastDiskCheck = now;
  EXPECT_FALSE(mIndexer->CheckAvailbleDiskSpace(false, false));
  EXPECT_EQ(mIndexer->mStatus, 1);

  EXPECT_TRUE(mIndexer->CheckAvailbleDiskSpace(true, false));
  EXPECT_EQ(mIndexer->mStatus, 100);

  // An old look is looked at again even unforced.
  mIndexer->mDiskFull = true;
  mIndexer->mStatus = 1;
  mIndexer->mLastDiskCheck = now - Indexer::kDiskCheckSeconds;
  EXPECT_TRUE(mIndexer->CheckAvailbleDiskSpace(false, false));
  EXPECT_EQ(mIndexer->mStatus, 100);
}

TEST_F(DiskGuardTest, BecomingFullAbortsTheRunningCrawlOnce) {
  OpenEngine(1);
  mIndexer->mCrawl.running = true;
  EXPECT_FALSE(mIndexer->CheckAvailbleDiskSpace(false, true));
  EXPECT_EQ(mIndexer->mStatus, 1);
  EXPECT_EQ(DrainCrawlerCommands(), X{"AbortCrawling"});
  EXPECT_FALSE(mIndexer->CheckAvailbleDiskSpace(true, true));
  EXPECT_EQ(DrainCrawlerCommands(), X{});

  // Room again, then full again without a crawl: nothing to abort.
  EXPECT_TRUE(mIndexer->CheckAvailbleDiskSpace(true, false));
  mIndexer->mCrawl.running = false;
  EXPECT_FALSE(mIndexer->CheckAvailbleDiskSpace(true, true));
  EXPECT_EQ(DrainCrawlerCommands(), X{});
}

// A status other than "disk full" is the crawl's: room on the disk leaves it alone.
TEST_F(DiskGuardTest, RoomLeavesAStatusOtherThanDiskFullAsItIs) {
  OpenEngine(1);
  mIndexer->mStatus = 202;
  EXPECT_TRUE(mIndexer->CheckAvailbleDiskSpace(true, false));
  EXPECT_EQ(mIndexer->mStatus, 202);
}

}  // namespace
