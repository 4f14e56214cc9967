// The next scheduled update, as both the daemon and the indexer compute it: intervals from
// the last stop, a running update, daily and weekly times in local time, month and year
// ends, daylight-saving days, and fields that no day has.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/UpdateSchedule.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CDateTime.h"

namespace {

// A time of the table in the current zone: "" is 0, digits are seconds as they are, else
// a local "YYYY-MM-DD hh:mm:ss", or a UTC one when it ends with "Z".
int64_t At(const std::string& text) {
  if (text.empty()) return 0;
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::stoll(text);
  }
  const int64_t seconds = LocalOrUtcSeconds(text);
  if (seconds < 0) ADD_FAILURE() << "bad time text " << text;
  return seconds < 0 ? 0 : seconds;
}

bool ZoneHasDaylightSaving(const char* zone) {
  ScopedTimeZone scoped(zone);
  return At("2024-01-15 12:00:00Z") - At("2024-01-15 12:00:00") !=
         At("2024-07-15 12:00:00Z") - At("2024-07-15 12:00:00");
}

constexpr int kEveryDay = -1;
constexpr int kSunday = 0, kMonday = 1, kTuesday = 2, kWednesday = 3, kThursday = 4, kFriday = 5,
              kSaturday = 6;
constexpr auto kWait = KsRunningUpdate::kWaitForItsEnd;
constexpr auto kFromNow = KsRunningUpdate::kCountFromNow;
constexpr char kNone[] = "none";

struct ScheduleCase {
  const char* title;
  const char* zone;
  bool enabled;
  int32_t day, hour, minute;
  const char* lastStart;
  const char* lastStop;
  const char* now;
  KsRunningUpdate running;
  const char* expected;  // a time, or kNone
};

TEST(UpdateSchedule, NextUpdateTime) {
  if (!ZoneHasDaylightSaving("Europe/Zurich")) {
    GTEST_SKIP() << "no daylight-saving data for Europe/Zurich on this machine";
  }
  // Day numbers: 0 Sunday ... 6 Saturday. 2026-03-10 is a Tuesday, 2024-05-15 a Wednesday.
  // Zurich is UTC+1 in winter, UTC+2 in summer; summer time starts on 2024-03-31 and
  // 2026-03-29 at 02:00 and ends on 2024-10-27 and 2026-10-25 at 03:00.
  const char* const tuesday = "2026-03-10 10:00:00Z";
  // clang-format off
  const ScheduleCase cases[] = {
      {"disabled", "UTC", false, kEveryDay, 3, 0, "", "", tuesday, kWait, kNone},
      {"disabled interval", "UTC", false, -30, 3, 0, "100", "200", tuesday, kFromNow, kNone},

      // Intervals count from the last stop, even when that time is past (due at once).
      {"every 30 minutes after the last stop", "UTC", true, -30, 3, 0, "1000", "5000", tuesday, kWait, "6800"},
      {"the same for the daemon", "UTC", true, -30, 3, 0, "1000", "5000", tuesday, kFromNow, "6800"},
      {"every 2 minutes", "UTC", true, -2, 3, 0, "5000", "5000", tuesday, kWait, "5120"},
      {"every hour, stopped long ago", "UTC", true, -60, 0, 0, "1000", "5000", "900000", kFromNow, "8600"},
      {"never updated: due at once", "UTC", true, -30, 3, 0, "", "", tuesday, kWait, "1800"},
      {"only a stop date", "UTC", true, -30, 3, 0, "", "5000", tuesday, kFromNow, "6800"},
      {"hour and minute not used", "UTC", true, -30, -7, 99, "1000", "5000", tuesday, kWait, "6800"},
      // A start later than the stop is an update that runs (or was interrupted).
      {"running: the indexer waits for its end", "UTC", true, -30, 3, 0, "6000", "5000", tuesday, kWait, kNone},
      {"running: the daemon looks again later", "UTC", true, -30, 3, 0, "6000", "5000", "1000000", kFromNow, "1001800"},

      // Daily and weekly: the scheduled moment itself counts as passed.
      {"daily at 03:00, evaluated at 03:00", "UTC", true, kEveryDay, 3, 0, "", "", "2026-03-10 03:00:00Z", kWait, "2026-03-11 03:00:00Z"},
      {"daily at 03:00, evaluated within 03:00", "UTC", true, kEveryDay, 3, 0, "", "", "2026-03-10 03:00:59Z", kWait, "2026-03-11 03:00:00Z"},
      {"daily at 03:00, evaluated at 02:59:59", "UTC", true, kEveryDay, 3, 0, "", "", "2026-03-10 02:59:59Z", kWait, "2026-03-10 03:00:00Z"},
      {"daily at 23:45", "UTC", true, kEveryDay, 23, 45, "", "", tuesday, kWait, "2026-03-10 23:45:00Z"},
      {"daily, dates of an interval not used", "UTC", true, kEveryDay, 23, 45, "6000", "5000", tuesday, kWait, "2026-03-10 23:45:00Z"},
      {"daily, one second before", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-05-15 02:59:59", kFromNow, "2024-05-15 03:00:00"},
      {"daily, at the time", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-05-15 03:00:00", kFromNow, "2024-05-16 03:00:00"},
      {"daily, minutes count", "Europe/Zurich", true, kEveryDay, 14, 45, "", "", "2024-05-15 14:44:30", kFromNow, "2024-05-15 14:45:00"},
      {"daily, month end", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-02-29 23:00:00", kFromNow, "2024-03-01 03:00:00"},
      {"daily, year end", "Europe/Zurich", true, kEveryDay, 0, 5, "", "", "2024-12-31 00:05:00", kFromNow, "2025-01-01 00:05:00"},
      {"daily across the end of January", "UTC", true, kEveryDay, 3, 0, "", "", "2026-01-31 10:00:00Z", kWait, "2026-02-01 03:00:00Z"},
      {"daily across the end of February", "UTC", true, kEveryDay, 3, 0, "", "", "2026-02-28 10:00:00Z", kWait, "2026-03-01 03:00:00Z"},
      {"weekly later this week", "UTC", true, kFriday, 3, 0, "", "", tuesday, kWait, "2026-03-13 03:00:00Z"},
      {"weekly tomorrow", "Europe/Zurich", true, kThursday, 8, 0, "", "", "2024-05-15 12:00:00", kFromNow, "2024-05-16 08:00:00"},
      {"weekly today, time still ahead", "UTC", true, kTuesday, 11, 30, "", "", tuesday, kWait, "2026-03-10 11:30:00Z"},
      {"weekly today, before", "Europe/Zurich", true, kWednesday, 18, 30, "", "", "2024-05-15 12:00:00", kFromNow, "2024-05-15 18:30:00"},
      {"weekly today, at the time", "Europe/Zurich", true, kWednesday, 18, 30, "", "", "2024-05-15 18:30:00", kFromNow, "2024-05-22 18:30:00"},
      {"weekly today, after", "Europe/Zurich", true, kWednesday, 18, 30, "", "", "2024-05-15 19:00:00", kFromNow, "2024-05-22 18:30:00"},
      {"weekly today, time passed: next week", "UTC", true, kTuesday, 3, 0, "", "", tuesday, kWait, "2026-03-17 03:00:00Z"},
      {"weekly earlier in the week: next week", "UTC", true, kMonday, 3, 0, "", "", tuesday, kWait, "2026-03-16 03:00:00Z"},
      {"weekly, earlier weekday", "Europe/Zurich", true, kMonday, 8, 0, "", "", "2024-05-15 07:00:00", kFromNow, "2024-05-20 08:00:00"},
      {"weekly Saturday from Sunday", "Europe/Zurich", true, kSaturday, 8, 0, "", "", "2024-05-19 12:00:00", kFromNow, "2024-05-25 08:00:00"},
      {"weekly Sunday, evaluated Saturday evening", "UTC", true, kSunday, 3, 0, "", "", "2026-03-14 23:00:00Z", kWait, "2026-03-15 03:00:00Z"},
      {"weekly Saturday, evaluated Saturday after the time", "UTC", true, kSaturday, 3, 0, "", "", "2026-03-14 23:00:00Z", kWait, "2026-03-21 03:00:00Z"},
      {"weekly, into next month", "Europe/Zurich", true, kFriday, 9, 0, "", "", "2024-01-31 10:00:00", kFromNow, "2024-02-02 09:00:00"},
      {"weekly, into next year", "Europe/Zurich", true, kMonday, 9, 0, "", "", "2024-12-31 10:00:00", kFromNow, "2025-01-06 09:00:00"},
      {"weekly across the end of the year", "UTC", true, kTuesday, 3, 0, "", "", "2026-12-30 10:00:00Z", kWait, "2027-01-05 03:00:00Z"},
      {"local date ahead of UTC's", "Europe/Zurich", true, kEveryDay, 0, 15, "", "", "2026-03-10 23:30:00Z", kWait, "2026-03-11 23:15:00Z"},
      {"local weekday ahead of UTC's", "Europe/Zurich", true, kTuesday, 0, 45, "", "", "2026-03-09 23:30:00Z", kWait, "2026-03-09 23:45:00Z"},

      // Clocks go forward: the day has 23 hours, 03:00 is one second after 01:59:59, and
      // 02:00 to 02:59 do not exist (a time among them moves forward by the hour).
      {"spring, the day before", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-03-30 12:00:00", kFromNow, "2024-03-31 03:00:00"},
      {"spring, just before the gap", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-03-31 01:59:59", kFromNow, "2024-03-31 03:00:00"},
      {"spring, at the time", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-03-31 03:00:00", kFromNow, "2024-04-01 03:00:00"},
      {"spring, weekly over it", "Europe/Zurich", true, kSunday, 3, 0, "", "", "2024-03-28 12:00:00", kFromNow, "2024-03-31 03:00:00"},
      {"daily 03:00 into summer time", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2026-03-28 11:00:00Z", kWait, "2026-03-29 01:00:00Z"},
      {"daily 02:30, skipped by the change", "Europe/Zurich", true, kEveryDay, 2, 30, "", "", "2026-03-28 11:00:00Z", kWait, "2026-03-29 01:30:00Z"},
      {"daily 02:30, skipped, the clock past 02:30", "Europe/Zurich", true, kEveryDay, 2, 30, "", "", "2026-03-29 03:10:00", kWait, "2026-03-29 03:30:00"},
      {"weekly across summer time", "Europe/Zurich", true, kTuesday, 8, 0, "", "", "2026-03-24 07:30:00Z", kWait, "2026-03-31 06:00:00Z"},
      // Clocks go back: 02:00 to 02:59 occur twice, in summer time and then in winter time.
      {"autumn, the day before", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-10-26 12:00:00", kFromNow, "2024-10-27 03:00:00"},
      {"autumn, first 02:30", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-10-27 00:30:00Z", kFromNow, "2024-10-27 03:00:00"},
      {"autumn, second 02:30", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-10-27 01:30:00Z", kFromNow, "2024-10-27 03:00:00"},
      {"autumn, at the time", "Europe/Zurich", true, kEveryDay, 3, 0, "", "", "2024-10-27 03:00:00", kFromNow, "2024-10-28 03:00:00"},
      // Of a time that occurs twice the first counts, whichever the conversion gives.
      {"autumn 02:45, the day before", "Europe/Zurich", true, kEveryDay, 2, 45, "", "", "2024-10-26 12:00:00", kFromNow, "2024-10-27 00:45:00Z"},
      {"autumn 02:45, at the first 02:30", "Europe/Zurich", true, kEveryDay, 2, 45, "", "", "2024-10-27 00:30:00Z", kFromNow, "2024-10-27 00:45:00Z"},
      {"autumn 02:45, at the first 02:45", "Europe/Zurich", true, kEveryDay, 2, 45, "", "", "2024-10-27 00:45:00Z", kFromNow, "2024-10-28 02:45:00"},
      {"autumn 02:45, at the second 02:30: done", "Europe/Zurich", true, kEveryDay, 2, 45, "", "", "2024-10-27 01:30:00Z", kFromNow, "2024-10-28 02:45:00"},
      {"autumn 02:45, weekly", "Europe/Zurich", true, kSunday, 2, 45, "", "", "2024-10-27 01:30:00Z", kWait, "2024-11-03 02:45:00"},
      {"daily 12:00 into winter time", "Europe/Zurich", true, kEveryDay, 12, 0, "", "", "2026-10-24 10:00:00Z", kWait, "2026-10-25 11:00:00Z"},

      // Fields that no day has plan nothing, for both sides: a time computed from them
      // can lie in the past, and a past time would start an update on every turn.
      {"hour -1", "UTC", true, kEveryDay, -1, 0, "", "", tuesday, kWait, kNone},
      {"hour 24", "UTC", true, kEveryDay, 24, 0, "", "", tuesday, kFromNow, kNone},
      {"hour 3, minute -1440", "UTC", true, kEveryDay, 3, -1440, "", "", tuesday, kWait, kNone},
      {"hour 3, minute -1440, the daemon", "Europe/Zurich", true, kEveryDay, 3, -1440, "", "", "2024-05-15 12:00:00", kFromNow, kNone},
      {"minute 60", "UTC", true, kTuesday, 3, 60, "", "", tuesday, kWait, kNone},
      {"minute -1", "UTC", true, kTuesday, 3, -1, "", "", tuesday, kFromNow, kNone},
      {"weekday 7", "UTC", true, 7, 3, 0, "", "", tuesday, kFromNow, kNone},
  };
  // clang-format on
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " (" + c.zone + ")");
    ScopedTimeZone zone(c.zone);
    const int64_t now = At(c.now);
    const std::optional<int64_t> next = KsNextUpdateTime(
        {c.enabled, c.day, c.hour, c.minute}, At(c.lastStart), At(c.lastStop), now, c.running);
    if (std::string(c.expected) == kNone) {
      EXPECT_FALSE(next.has_value()) << "planned at " << *next;
      continue;
    }
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, At(c.expected))
        << CDateTime::FormatLocalTime(*next * 1000000, false) << " local";
    if (c.day >= kEveryDay) {
      EXPECT_GT(*next, now);  // a calendar time is never past
    }
  }
}

}  // namespace
