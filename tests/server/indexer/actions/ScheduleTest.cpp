// The next scheduled update: intervals from the last stop, daily and weekly times in local
// time, month and year ends, daylight-saving days.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActionsTestSupport.h"
#include "indexer/IndexerSchedule.h"
#include "runtime/CDateTime.h"

namespace {

using namespace actions_test;

constexpr int kEveryDay = -1;
constexpr int kSunday = 0, kTuesday = 2, kFriday = 5, kSaturday = 6;

struct ScheduleCase {
  const char* title;
  const char* zone;
  bool enabled;
  int32_t day, hour, minute;
  int64_t lastStart, lastStop, now;
  int64_t expected;
};

Indexer::IndexSettings Schedule(bool enabled, int32_t day, int32_t hour, int32_t minute) {
  Indexer::IndexSettings settings;
  settings.UpdateEveryEnabled = enabled;
  settings.UpdateEveryDay = day;
  settings.UpdateEveryHour = hour;
  settings.UpdateEveryMinute = minute;
  return settings;
}

TEST(IndexUpdateSchedule, NextUpdateTime) {
  // 2026-03-10 is a Tuesday. Zurich is UTC+1 in winter, UTC+2 in summer; summer time
  // starts on 2026-03-29 at 02:00 and ends on 2026-10-25 at 03:00.
  const int64_t tuesday = Utc(2026, 3, 10, 10, 0);
  const std::vector<ScheduleCase> cases = {
      {"disabled", "UTC", false, kEveryDay, 3, 0, 0, 0, tuesday, 0},
      {"disabled interval", "UTC", false, -30, 3, 0, 100, 200, tuesday, 0},
      {"every 30 minutes after the last stop", "UTC", true, -30, 3, 0, 1000, 5000, tuesday,
       5000 + 1800},
      {"every 30 minutes, update still running", "UTC", true, -30, 3, 0, 6000, 5000, tuesday,
       0},
      {"every 30 minutes, never updated", "UTC", true, -30, 3, 0, 0, 0, tuesday, 1800},
      {"every 2 minutes", "UTC", true, -2, 3, 0, 5000, 5000, tuesday, 5120},
      {"daily at 03:00, evaluated at 03:00", "UTC", true, kEveryDay, 3, 0, 0, 0,
       Utc(2026, 3, 10, 3, 0), Utc(2026, 3, 11, 3, 0)},
      {"daily at 03:00, evaluated within 03:00", "UTC", true, kEveryDay, 3, 0, 0, 0,
       Utc(2026, 3, 10, 3, 0, 59), Utc(2026, 3, 11, 3, 0)},
      {"daily at 03:00, evaluated at 02:59", "UTC", true, kEveryDay, 3, 0, 0, 0,
       Utc(2026, 3, 10, 2, 59, 59), Utc(2026, 3, 10, 3, 0)},
      {"daily at 23:45", "UTC", true, kEveryDay, 23, 45, 0, 0, tuesday,
       Utc(2026, 3, 10, 23, 45)},
      {"weekly later this week", "UTC", true, kFriday, 3, 0, 0, 0, tuesday,
       Utc(2026, 3, 13, 3, 0)},
      {"weekly today, time still ahead", "UTC", true, kTuesday, 11, 30, 0, 0, tuesday,
       Utc(2026, 3, 10, 11, 30)},
      {"weekly today, time passed: next week", "UTC", true, kTuesday, 3, 0, 0, 0, tuesday,
       Utc(2026, 3, 17, 3, 0)},
      {"weekly earlier in the week: next week", "UTC", true, 1, 3, 0, 0, 0, tuesday,
       Utc(2026, 3, 16, 3, 0)},
      {"weekly Sunday, evaluated Saturday evening", "UTC", true, kSunday, 3, 0, 0, 0,
       Utc(2026, 3, 14, 23, 0), Utc(2026, 3, 15, 3, 0)},
      {"weekly Saturday, evaluated Saturday after the time", "UTC", true, kSaturday, 3, 0, 0,
       0, Utc(2026, 3, 14, 23, 0), Utc(2026, 3, 21, 3, 0)},
      {"daily across the end of January", "UTC", true, kEveryDay, 3, 0, 0, 0,
       Utc(2026, 1, 31, 10, 0), Utc(2026, 2, 1, 3, 0)},
      {"daily across the end of February", "UTC", true, kEveryDay, 3, 0, 0, 0,
       Utc(2026, 2, 28, 10, 0), Utc(2026, 3, 1, 3, 0)},
      {"weekly across the end of the year", "UTC", true, kTuesday, 3, 0, 0, 0,
       Utc(2026, 12, 30, 10, 0), Utc(2027, 1, 5, 3, 0)},
      {"local date ahead of UTC's", "Europe/Zurich", true, kEveryDay, 0, 15, 0, 0,
       Utc(2026, 3, 10, 23, 30), Utc(2026, 3, 11, 23, 15)},
      {"local weekday ahead of UTC's", "Europe/Zurich", true, kTuesday, 0, 45, 0, 0,
       Utc(2026, 3, 9, 23, 30), Utc(2026, 3, 9, 23, 45)},
      {"daily 03:00 into summer time", "Europe/Zurich", true, kEveryDay, 3, 0, 0, 0,
       Utc(2026, 3, 28, 11, 0), Utc(2026, 3, 29, 1, 0)},
      {"daily 02:30, skipped by the change", "Europe/Zurich", true, kEveryDay, 2, 30, 0, 0,
       Utc(2026, 3, 28, 11, 0), Utc(2026, 3, 29, 1, 30)},
      {"daily 12:00 into winter time", "Europe/Zurich", true, kEveryDay, 12, 0, 0, 0,
       Utc(2026, 10, 24, 10, 0), Utc(2026, 10, 25, 11, 0)},
      {"weekly across summer time", "Europe/Zurich", true, kTuesday, 8, 0, 0, 0,
       Utc(2026, 3, 24, 7, 30), Utc(2026, 3, 31, 6, 0)},
      // Clock times no day has plan nothing (a past time would update on every turn).
      {"hour -1", "UTC", true, kEveryDay, -1, 0, 0, 0, tuesday, 0},
      {"hour 24", "UTC", true, kEveryDay, 24, 0, 0, 0, tuesday, 0},
      {"minute -1440", "UTC", true, kEveryDay, 3, -1440, 0, 0, tuesday, 0},
      {"minute 60", "UTC", true, kTuesday, 3, 60, 0, 0, tuesday, 0},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " (" + c.zone + ")");
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(KsNextIndexUpdateTime(Schedule(c.enabled, c.day, c.hour, c.minute), c.lastStart,
                                    c.lastStop, c.now),
              c.expected);
  }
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
}

}  // namespace
