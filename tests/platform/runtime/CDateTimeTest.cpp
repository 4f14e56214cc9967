#include "runtime/CDateTime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/HierarchicalException.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "support/UtcSeconds.h"

namespace {

KsCalendarRecord Local(int year, int month, int day, int hours, int minutes, int dayOfWeek) {
  KsCalendarRecord record;
  record.year = year;
  record.month = month;
  record.dayOfMonth = day;
  record.hours = hours;
  record.minutes = minutes;
  record.seconds = 0;
  record.dayOfWeek = dayOfWeek;
  return record;
}

// Europe/Zurich: UTC+1 in winter, UTC+2 from the last Sunday of March 02:00 (2026-03-29)
// to the last Sunday of October 03:00 (2026-10-25).
class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mEnvironment.emplace();
    mEnvironment->Set("TZ", "Europe/Zurich");
    tzset();
  }
  void TearDown() override {
    mEnvironment.reset();  // puts the old TZ back
    tzset();
  }

  std::optional<ScopedEnvironment> mEnvironment;
};

TEST_F(CalendarTest, ToCalendarGivesLocalFieldsAndDayOfWeek) {
  const struct {
    const char* label;
    int64_t point;
    KsCalendarRecord expected;
  } cases[] = {
      {"winter, Thursday", UtcSeconds(2026, 1, 15, 11, 30, 45), {45, 30, 12, 15, 1, 2026, 4}},
      {"summer, just past local midnight: Monday",
       UtcSeconds(2026, 6, 21, 22, 5, 0),
       {0, 5, 0, 22, 6, 2026, 1}},
      {"new year's eve local, UTC still the old day",
       UtcSeconds(2026, 12, 31, 23, 0, 0),
       {0, 0, 0, 1, 1, 2027, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CDateTime::ToCalendar(c.point), c.expected);
  }
}

TEST_F(CalendarTest, FromCalendarCarriesOverflowingFieldsForward) {
  const struct {
    const char* label;
    KsCalendarRecord record;
    int64_t expected;
  } cases[] = {
      {"ordinary summer day", Local(2026, 6, 10, 14, 0, 3), UtcSeconds(2026, 6, 10, 12, 0)},
      {"day 32 of January is 1 February", Local(2026, 1, 32, 10, 0, 0),
       UtcSeconds(2026, 2, 1, 9, 0)},
      {"day after 31 December is next year", Local(2026, 12, 32, 0, 30, 0),
       UtcSeconds(2026, 12, 31, 23, 30)},
      {"29 February of a common year", Local(2026, 2, 29, 12, 0, 0), UtcSeconds(2026, 3, 1, 11, 0)},
      {"30 February of a leap year", Local(2028, 2, 30, 12, 0, 0), UtcSeconds(2028, 3, 1, 11, 0)},
      {"day 31 of a 30-day month", Local(2026, 4, 31, 8, 0, 0), UtcSeconds(2026, 5, 1, 6, 0)},
      {"carry across the change to summer time", Local(2026, 2, 57, 12, 0, 0),
       UtcSeconds(2026, 3, 29, 10, 0)},
      {"hour 24 is midnight of the next day", Local(2026, 1, 5, 24, 0, 0),
       UtcSeconds(2026, 1, 5, 23, 0)},
      {"clocks forward: 03:00 comes an hour after 01:00", Local(2026, 3, 29, 3, 0, 0),
       UtcSeconds(2026, 3, 29, 1, 0)},
      {"clocks forward: 01:00 is still winter time", Local(2026, 3, 29, 1, 0, 0),
       UtcSeconds(2026, 3, 29, 0, 0)},
      {"clocks forward: skipped 02:30 moves on by the gap", Local(2026, 3, 29, 2, 30, 0),
       UtcSeconds(2026, 3, 29, 1, 30)},
      {"clocks back: 04:00 is winter time", Local(2026, 10, 25, 4, 0, 0),
       UtcSeconds(2026, 10, 25, 3, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CDateTime::FromCalendar(c.record), c.expected);
  }
}

TEST_F(CalendarTest, DayOfWeekNeverMovesTheDate) {
  // Callers that move to another weekday add the same days to the day of the month;
  // counting the day of the week as well would move twice.
  const int64_t expected = CDateTime::FromCalendar(Local(2026, 1, 31, 3, 0, 6));
  for (int dayOfWeek : {0, 6, 7, 8, 13, 100, -3}) {
    SCOPED_TRACE(dayOfWeek);
    EXPECT_EQ(CDateTime::FromCalendar(Local(2026, 1, 31, 3, 0, dayOfWeek)), expected);
  }
}

TEST_F(CalendarTest, EveryInstantAroundTheSpringChangeRoundTrips) {
  for (int64_t t = UtcSeconds(2026, 3, 28, 0, 0); t < UtcSeconds(2026, 3, 31, 0, 0);
       t += 15 * 60 + 7) {
    ASSERT_EQ(CDateTime::FromCalendar(CDateTime::ToCalendar(t)), t) << t;
  }
}

// The way update schedules place their next run: from now's record, move to tomorrow once
// the time of day has passed, set the time, then move forward to the wanted weekday
// (scheduledDay 0-6; -1 for every day), adding to both day fields, and convert back.
int64_t NextScheduledRun(int64_t now, int scheduledDay, int hour, int minute) {
  KsCalendarRecord record = CDateTime::ToCalendar(now);
  if (record.hours * 3600 + record.minutes * 60 + record.seconds >= hour * 3600 + minute * 60) {
    record.dayOfMonth += 1;
    record.dayOfWeek += 1;
  }
  record.hours = hour;
  record.minutes = minute;
  record.seconds = 0;
  if (scheduledDay >= 0) {
    int delta = scheduledDay - record.dayOfWeek;
    while (delta < 0) delta += 7;
    record.dayOfMonth += delta;
    record.dayOfWeek += delta;
  }
  return CDateTime::FromCalendar(record);
}

TEST_F(CalendarTest, SchedulesLandOnTheRightLocalDayAndTime) {
  const struct {
    const char* label;
    int64_t now;
    int day, hour, minute;
    int64_t expected;
  } cases[] = {
      {"daily, a second before the time: today", UtcSeconds(2026, 7, 1, 0, 59, 59), -1, 3, 0,
       UtcSeconds(2026, 7, 1, 1, 0)},
      {"daily, at the time exactly: tomorrow", UtcSeconds(2026, 7, 1, 1, 0, 0), -1, 3, 0,
       UtcSeconds(2026, 7, 2, 1, 0)},
      {"daily, last day of the month: first of the next", UtcSeconds(2026, 1, 31, 20, 0), -1, 3, 0,
       UtcSeconds(2026, 2, 1, 2, 0)},
      {"weekly, today's weekday not yet reached: today", UtcSeconds(2026, 1, 14, 8, 0), 3, 12, 0,
       UtcSeconds(2026, 1, 14, 11, 0)},
      {"weekly, today's weekday passed: same day next week", UtcSeconds(2026, 1, 14, 12, 0), 3, 12,
       0, UtcSeconds(2026, 1, 21, 11, 0)},
      {"weekly from Saturday the 31st: day of week 7 and more, into February",
       UtcSeconds(2026, 1, 31, 20, 0), 1, 3, 0, UtcSeconds(2026, 2, 2, 2, 0)},
      {"weekly from Saturday to Saturday, time passed: a week later",
       UtcSeconds(2026, 1, 31, 20, 0), 6, 3, 0, UtcSeconds(2026, 2, 7, 2, 0)},
      {"daily across the change to summer time", UtcSeconds(2026, 3, 28, 22, 0), -1, 3, 0,
       UtcSeconds(2026, 3, 29, 1, 0)},
      {"weekly Sunday across the change back to winter time", UtcSeconds(2026, 10, 24, 12, 0), 0, 5,
       0, UtcSeconds(2026, 10, 25, 4, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NextScheduledRun(c.now, c.day, c.hour, c.minute), c.expected);
  }
}

TEST_F(CalendarTest, OutOfRangeRecordsThrow) {
  // The months carry the year past what the C library's year field holds.
  KsCalendarRecord record = Local(INT32_MAX, INT32_MAX, 1, 0, 0, 0);
  try {
    CDateTime::FromCalendar(record);
    ADD_FAILURE() << "no exception";
  } catch (const HierarchicalException& e) {
    EXPECT_TRUE(e.FirstIs(KsClassCode("time"), 2));
  }
  record = Local(INT32_MIN, 1, 1, 0, 0, 0);
  EXPECT_THROW(CDateTime::FromCalendar(record), HierarchicalException);
}

TEST_F(CalendarTest, FormatsLocalTimeForLogs) {
  const int64_t point = UtcSeconds(2026, 12, 21, 19, 10, 59) * 1000000 + 123;
  EXPECT_EQ(CDateTime::FormatLocalTime(point, false), "2026-12-21 20:10:59");
  EXPECT_EQ(CDateTime::FormatLocalTime(point, true), "2026-12-21 20:10:59.000123");
  // Before 1970 the microseconds still count forward within their second.
  EXPECT_EQ(CDateTime::FormatLocalTime(-1, true), "1970-01-01 00:59:59.999999");

  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})");
  EXPECT_TRUE(std::regex_match(CDateTime::FormatCurrentTime(true), shape));
}

TEST_F(CalendarTest, UTCTextIgnoresTheLocalZone) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970/01/01, 00:00:00 UTC"},          {-1, "1969/12/31, 23:59:59 UTC"},
      {951825599, "2000/02/29, 11:59:59 UTC"},  {1798761599, "2026/12/31, 23:59:59 UTC"},
      {4102444800, "2100/01/01, 00:00:00 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(KsUTCTimeText(c.seconds), c.text) << c.seconds;
}

TEST(Clocks, AgreeWithEachOtherAndMoveForward) {
  const int64_t seconds = CDateTime::CurrentSeconds();
  const int64_t micros = CDateTime::CurrentMicroseconds();
  EXPECT_GE(micros / 1000000, seconds);
  EXPECT_LE(micros / 1000000, seconds + 60);
  EXPECT_GT(seconds, UtcSeconds(2020, 1, 1, 0, 0));

  const int64_t start = CDateTime::MonotonicMicroseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(CDateTime::MonotonicMicroseconds() - start, 20000);
}

}  // namespace

namespace {

// The week data of glibc's locales: the day counted as 1 and the first day's number.
TEST(FirstWeekdayTest, LocaleWeekDataNameTheirDay) {
  const struct {
    const char* label;
    int32_t week1stDay;
    int32_t firstWeekday;
    int32_t expected;
  } cases[] = {
      {"en_US: Sunday", 19971130, 1, 0},
      {"de_DE: Monday", 19971130, 2, 1},
      {"ar_EG: Saturday", 19971130, 7, 6},
      {"day 1 a Monday, first 1", 19971201, 1, 1},
      {"day 1 a Monday, first 7: Sunday", 19971201, 7, 0},
      {"first 0 is out of range", 19971130, 0, 1},
      {"first 8 is out of range", 19971130, 8, 1},
      {"month 13", 19971330, 1, 1},
      {"no date", 0, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CDateTime::FirstWeekdayOf(c.week1stDay, c.firstWeekday), c.expected) << c.label;
  }
}

// This machine may install only the C locales: those and an unknown name answer Monday.
TEST(FirstWeekdayTest, UnknownAndCLocalesAnswerMonday) {
  for (const char* name : {"C", "POSIX", "C.UTF-8", "xx_NOWHERE.UTF-8"}) {
    ScopedEnvironment environment;
    environment.Set("LC_ALL", name);
    EXPECT_EQ(CDateTime::FirstWeekday(), 1) << name;
  }
}

TEST(UTCMinuteTextTest, FormatsToTheMinuteWhateverTheZone) {
  {
    ScopedEnvironment environment;
    environment.Set("TZ", "Pacific/Kiritimati");  // UTC+14
    tzset();
    EXPECT_EQ(KsUTCMinuteText(UtcSeconds(2026, 12, 21, 20, 10, 59)), "2026-12-21 20:10");
    EXPECT_EQ(KsUTCMinuteText(0), "1970-01-01 00:00");
    EXPECT_EQ(KsUTCMinuteText(UtcSeconds(1969, 12, 31, 23, 59)), "1969-12-31 23:59");
  }
  tzset();
}

}  // namespace
