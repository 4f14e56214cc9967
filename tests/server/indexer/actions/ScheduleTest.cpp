// The indexer's next scheduled update: what it stores from its settings and dates (the
// computation itself is the shared one, tested with the foundation).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActionsTestSupport.h"
#include "runtime/CDateTime.h"

namespace {

using namespace actions_test;

constexpr int kEveryDay = -1;

Indexer::IndexSettings Schedule(bool enabled, int32_t day, int32_t hour, int32_t minute) {
  Indexer::IndexSettings settings;
  settings.UpdateEveryEnabled = enabled;
  settings.UpdateEveryDay = day;
  settings.UpdateEveryHour = hour;
  settings.UpdateEveryMinute = minute;
  return settings;
}

class NextUpdateTime : public IndexerFixture<PlainIndexer> {};

TEST_F(NextUpdateTime, IsStoredFromTheSettingsAndTheLastUpdate) {
  indexer.mSettings = Schedule(true, -45, 0, 0);
  indexer.mLastUpdateStartDate = Utc(2026, 3, 10, 9, 0);
  indexer.mLastUpdateStopDate = Utc(2026, 3, 10, 9, 20);
  indexer.CalculateNextUpdateTime();
  EXPECT_EQ(indexer.mNextUpdateTime, Utc(2026, 3, 10, 10, 5));

  indexer.mLastUpdateStartDate = Utc(2026, 3, 10, 9, 30);  // started again, still running
  indexer.CalculateNextUpdateTime();
  EXPECT_EQ(indexer.mNextUpdateTime, 0);

  // A daily schedule lies within the next day.
  indexer.mSettings = Schedule(true, kEveryDay, 4, 10);
  const int64_t now = CDateTime::CurrentSeconds();
  indexer.CalculateNextUpdateTime();
  EXPECT_GT(indexer.mNextUpdateTime, now);
  EXPECT_LE(indexer.mNextUpdateTime, now + 25 * 3600);

  indexer.mSettings.UpdateEveryEnabled = false;
  indexer.CalculateNextUpdateTime();
  EXPECT_EQ(indexer.mNextUpdateTime, 0);

  // A clock time that no day has plans nothing rather than a time in the past.
  indexer.mSettings = Schedule(true, kEveryDay, 3, -1440);
  indexer.CalculateNextUpdateTime();
  EXPECT_EQ(indexer.mNextUpdateTime, 0);
}

}  // namespace
