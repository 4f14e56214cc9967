// CDateTime: the date-time service of the server programs: clocks, calendar conversions in
// local time and the log time stamp.
//
// Threads: static functions, any thread. The local time zone is the process's (TZ or
// /etc/localtime), read by the C library; changing TZ while other threads convert is the
// changer's race to avoid.
//
// Time points are int64 seconds (or microseconds) since the Unix epoch, UTC. The same
// scale is used for stored dates, file modification times and schedules.
#pragma once

#include <cstdint>
#include <string>

// A local calendar date and time. Field order is part of the contract: seconds, minutes,
// hours, day of the month (1-31), month (1-12), year (e.g. 2026), day of the week
// (0 = Sunday ... 6 = Saturday).
struct KsCalendarRecord {
  int32_t seconds = 0;
  int32_t minutes = 0;
  int32_t hours = 0;
  int32_t dayOfMonth = 1;
  int32_t month = 1;
  int32_t year = 1970;
  int32_t dayOfWeek = 4;

  bool operator==(const KsCalendarRecord&) const = default;
};

class CDateTime {
 public:
  // Wall-clock time; it may jump when the system clock is set.
  static int64_t CurrentSeconds();
  static int64_t CurrentMicroseconds();
  // A clock that never goes back, for time-outs and durations; its origin is arbitrary
  // (boot), so compare its values only with each other.
  static int64_t MonotonicMicroseconds();

  // The local calendar record of a time point; dayOfWeek is filled in.
  static KsCalendarRecord ToCalendar(int64_t seconds);

  // The time point of a local calendar record. The rule, which schedules rely on:
  // - The date is year, month and dayOfMonth alone; dayOfWeek is ignored, whatever its
  //   value (7 and above included), because a caller that moves to another day of the
  //   week adds the same number of days to dayOfMonth, and that sum is what counts.
  // - Fields out of their range carry into the next larger unit as in ordinary
  //   arithmetic: dayOfMonth 32 of January is 1 February, 0 is the last day of the month
  //   before, month 13 is January of the next year, hours 24 is the next day's 00, and
  //   seconds, minutes and hours may also be negative.
  // - Daylight saving is found from the date itself: the clock time is taken as it reads
  //   on that day. A time that does not exist (skipped when clocks go forward) is moved
  //   forward by the length of the gap (02:30 becomes 03:30); a time that occurs twice
  //   (when clocks go back) gives the C library's choice of the two, the first with glibc.
  // A record beyond what the system can represent throws "time" what 2.
  static int64_t FromCalendar(const KsCalendarRecord& record);

  // The day that begins a week in the locale of the environment's LC_TIME (LC_ALL, then
  // LC_TIME, then LANG), as a dayOfWeek (0 = Sunday ... 6 = Saturday); Monday when the
  // locale is not installed, is C or POSIX, or does not say.
  static int32_t FirstWeekday();
  // The day a locale's week data name: week1stDay is a date YYYYMMDD of the day counted
  // as 1, firstWeekday the number (1-7) of the first day from it. Monday when either is
  // out of range.
  static int32_t FirstWeekdayOf(int32_t week1stDay, int32_t firstWeekday);

  // Local time as "YYYY-MM-DD hh:mm:ss" (e.g. "2026-12-21 20:10:59"), with ".uuuuuu"
  // (microseconds, six digits) appended when asked.
  static std::string FormatLocalTime(int64_t microseconds, bool withMicroseconds);
  static std::string FormatCurrentTime(bool withMicroseconds);
};

// A time point in UTC as the programs' logs show it: "YYYY/MM/DD, hh:mm:ss UTC" (e.g.
// "2026/12/21, 20:10:59 UTC"), whatever the local time zone.
std::string KsUTCTimeText(int64_t seconds);
// A time point in UTC to the minute, "YYYY-MM-DD hh:mm" (e.g. "2026-12-21 20:10"): a form
// whose texts order as their times do (within years of four digits).
std::string KsUTCMinuteText(int64_t seconds);
