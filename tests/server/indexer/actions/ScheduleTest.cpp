// The indexer's next scheduled update: what it stores from its settings and dates (the
// computation itself is the shared one, tested with the foundation), and the scheduled
// update that finds the crawl queue busy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActionsTestSupport.h"
#include "indexer/IndexSettingsXML.h"
#include "runtime/CDateTime.h"

namespace {

using namespace actions_test;

constexpr int kEveryDay = -1;

IndexSettings Schedule(bool enabled, int32_t day, int32_t hour, int32_t minute) {
  IndexSettings settings;
  settings.UpdateEveryEnabled = enabled;
  settings.UpdateEveryDay = day;
  settings.UpdateEveryHour = hour;
  settings.UpdateEveryMinute = minute;
  return settings;
}

class NextUpdateTime : public IndexerFixture<PlainIndexer> {};

TEST_F(NextUpdateTime, IsStoredFromTheSettingsAndTheLastUpdate) {
  indexer.mSettings = Schedule(true, -45, 0, 0);
  indexer.mUpdates.lastStart = UtcSeconds(2026, 3, 10, 9, 0);
  indexer.mUpdates.lastStop = UtcSeconds(2026, 3, 10, 9, 20);
  indexer.CalculateNextUpdateTime();
  EXPECT_EQ(indexer.mUpdates.next, UtcSeconds(2026, 3, 10, 10, 5));

  indexer.mUpdates.lastStart = UtcSeconds(2026, 3, 10, 9, 30);  // started again, still running
  indexer.CalculateNextUpdateTime();
  EXPECT_EQ(indexer.mUpdates.next, 0);

  // A daily schedule lies within the next day.
  indexer.mSettings = Schedule(true, kEveryDay, 4, 10);
  const int64_t now = CDateTime::CurrentSeconds();
  indexer.CalculateNextUpdateTime();
  EXPECT_GT(indexer.mUpdates.next, now);
  EXPECT_LE(indexer.mUpdates.next, now + 25 * 3600);

  indexer.mSettings.UpdateEveryEnabled = false;
  indexer.CalculateNextUpdateTime();
  EXPECT_EQ(indexer.mUpdates.next, 0);

  // A clock time that no day has plans nothing rather than a time in the past.
  indexer.mSettings = Schedule(true, kEveryDay, 3, -1440);
  indexer.CalculateNextUpdateTime();
  EXPECT_EQ(indexer.mUpdates.next, 0);
}

// An interval schedule whose last update finished long ago is due at once. The update
// that the main loop then runs must move the next time on, also when the crawl queue still
// holds other steps; a time that stayed past would make the loop update on every turn
// without ever waiting.
TEST_F(NextUpdateTime, ScheduledUpdateOnABusyQueueMovesTheNextTimeOn) {
  struct Case {
    const char* what;
    bool queueBusy;
    int64_t startAgo;  // 0: no start date
    int64_t stopAgo;   // 0: no stop date
    bool startKept;
  };
  const Case cases[] = {
      {"queue busy, last update finished", true, 4000, 3600, false},
      {"queue busy, never updated", true, 0, 0, false},
      {"queue empty, last update finished", false, 4000, 3600, false},
      {"queue busy, an update under way", true, 600, 3600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t now = CDateTime::CurrentSeconds();
    indexer.mSettings = Schedule(true, -2, 0, 0);  // every 2 minutes; no location
    indexer.mCrawlerQueue.clear();
    if (c.queueBusy) {
      CrawlerQueueElem step;
      step.kind = CrawlerQueueElem::kLocation;
      IndexSettingsXML::LocationForPath(u"/data/A", 0xFFF9FFFF, 2, false, step.location);
      indexer.mCrawlerQueue.push_back(step);
    }
    indexer.mUpdates.lastStart = c.startAgo ? now - c.startAgo : 0;
    indexer.mUpdates.lastStop = c.stopAgo ? now - c.stopAgo : 0;
    const int64_t start = indexer.mUpdates.lastStart;
    indexer.CalculateNextUpdateTime();
    if (!c.startKept) {
      ASSERT_NE(indexer.mUpdates.next, 0);
      ASSERT_LE(indexer.mUpdates.next, now);  // due
    }

    indexer.HandleUpdate(true);
    indexer.CalculateNextUpdateTime();
    if (c.startKept) {
      EXPECT_EQ(indexer.mUpdates.lastStart, start);
    } else {
      EXPECT_GE(indexer.mUpdates.lastStart, now);
    }
    // Nothing planned until this update ends (its stop then counts): not due any more.
    EXPECT_EQ(indexer.mUpdates.next, 0);
  }
}

}  // namespace
