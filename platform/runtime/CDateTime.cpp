#include "runtime/CDateTime.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/HierarchicalException.h"

namespace {

int64_t ReadClock(clockid_t clock, const char* clockName) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) {
    throw HierarchicalException(
        KsClassCode("time"), 1, 1, errno,
        std::string("The system clock (") + clockName + ") could not be read");
  }
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Floor division, so that times before 1970 keep a microsecond part in [0, 999999].
int64_t FloorDiv(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

tm LocalTime(int64_t seconds) {
  const time_t point = time_t(seconds);
  tm fields{};
  if (int64_t(point) != seconds || localtime_r(&point, &fields) == nullptr) {
    throw HierarchicalException(
        KsClassCode("time"), 3, 1, EOVERFLOW,
        "The time point " + std::to_string(seconds) + " has no calendar date on this system");
  }
  return fields;
}

}  // namespace

int64_t CDateTime::CurrentSeconds() {
  return FloorDiv(ReadClock(CLOCK_REALTIME, "real time"), 1000000);
}

int64_t CDateTime::CurrentMicroseconds() { return ReadClock(CLOCK_REALTIME, "real time"); }

int64_t CDateTime::MonotonicMicroseconds() { return ReadClock(CLOCK_MONOTONIC, "monotonic"); }

KsCalendarRecord CDateTime::ToCalendar(int64_t seconds) {
  const tm fields = LocalTime(seconds);
  KsCalendarRecord record;
  record.seconds = fields.tm_sec;
  record.minutes = fields.tm_min;
  record.hours = fields.tm_hour;
  record.dayOfMonth = fields.tm_mday;
  record.month = fields.tm_mon + 1;
  record.year = fields.tm_year + 1900;
  record.dayOfWeek = fields.tm_wday;
  return record;
}

int64_t CDateTime::FromCalendar(const KsCalendarRecord& record) {
  auto fail = [&record]() {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The date %d-%d-%d %d:%d:%d cannot be converted to a time point on this "
                  "system",
                  int(record.year), int(record.month), int(record.dayOfMonth), int(record.hours),
                  int(record.minutes), int(record.seconds));
    return HierarchicalException(KsClassCode("time"), 2, 1, EOVERFLOW, text);
  };
  // tm counts months from 0 and years from 1900; keep those offsets from overflowing int.
  const int64_t year = int64_t(record.year) - 1900;
  const int64_t month = int64_t(record.month) - 1;
  if (year < INT_MIN || month < INT_MIN) throw fail();

  tm fields{};
  fields.tm_sec = record.seconds;
  fields.tm_min = record.minutes;
  fields.tm_hour = record.hours;
  fields.tm_mday = record.dayOfMonth;
  fields.tm_mon = int(month);
  fields.tm_year = int(year);
  // Let the C library find daylight saving for the resulting date.
  fields.tm_isdst = -1;
  // mktime returns -1 both on failure and for 1969-12-31 23:59:59 UTC; it fills in
  // tm_wday only on success, so a sentinel there tells the two apart.
  fields.tm_wday = -1;
  const time_t point = mktime(&fields);
  if (point == time_t(-1) && fields.tm_wday == -1) throw fail();
  return int64_t(point);
}

std::string CDateTime::FormatLocalTime(int64_t microseconds, bool withMicroseconds) {
  const int64_t seconds = FloorDiv(microseconds, 1000000);
  const tm fields = LocalTime(seconds);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d",
                             fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                             fields.tm_hour, fields.tm_min, fields.tm_sec);
  if (withMicroseconds && length > 0 && size_t(length) < sizeof text) {
    std::snprintf(text + length, sizeof text - size_t(length), ".%06d",
                  int(microseconds - seconds * 1000000));
  }
  return text;
}

std::string CDateTime::FormatCurrentTime(bool withMicroseconds) {
  return FormatLocalTime(CurrentMicroseconds(), withMicroseconds);
}

std::string KsUTCTimeText(int64_t seconds) {
  const time_t point = time_t(seconds);
  // A point the C library cannot convert (tens of millions of years away) prints as the
  // empty record: a log line is no place to fail.
  tm utc{};
  gmtime_r(&point, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d, %02d:%02d:%02d UTC", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string KsUTCMinuteText(int64_t seconds) {
  const time_t point = time_t(seconds);
  tm utc{};
  gmtime_r(&point, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min);
  return text;
}

int32_t CDateTime::FirstWeekdayOf(int32_t week1stDay, int32_t firstWeekday) {
  constexpr int32_t kMonday = 1;
  const int32_t year = week1stDay / 10000, month = week1stDay / 100 % 100, day = week1stDay % 100;
  if (firstWeekday < 1 || firstWeekday > 7 || year < 1900 || month < 1 || month > 12 || day < 1 ||
      day > 31) {
    return kMonday;
  }
  tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = 12;
  const time_t point = timegm(&fields);  // fills tm_wday
  if (point == time_t(-1)) return kMonday;
  return (fields.tm_wday + firstWeekday - 1) % 7;
}

int32_t CDateTime::FirstWeekday() {
  constexpr int32_t kMonday = 1;
  locale_t locale = newlocale(LC_TIME_MASK, "", locale_t(0));
  if (locale == locale_t(0)) return kMonday;  // named but not installed
  // The C locale's week data are a placeholder (Sunday), not a region's custom.
  const char* name = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), locale);
  int32_t weekday = kMonday;
  if (name != nullptr && std::strcmp(name, "C") != 0 && std::strcmp(name, "POSIX") != 0 &&
      std::strncmp(name, "C.", 2) != 0) {
    // glibc gives the first as a byte and the week's day 1 as a word in the pointer's place,
    // read through a union as its own locale program reads it.
    const int32_t first =
        int32_t(static_cast<unsigned char>(*nl_langinfo_l(_NL_TIME_FIRST_WEEKDAY, locale)));
    union {
      unsigned int word;
      const char* string;
    } day1;
    day1.string = nl_langinfo_l(_NL_TIME_WEEK_1STDAY, locale);
    weekday = FirstWeekdayOf(int32_t(day1.word), first);
  }
  freelocale(locale);
  return weekday;
}
