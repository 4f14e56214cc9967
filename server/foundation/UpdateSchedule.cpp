// The one computation of an index's next scheduled update (see UpdateSchedule.h).
#include "foundation/UpdateSchedule.h"

#include "runtime/CDateTime.h"

namespace {

constexpr int32_t kDaily = -1;
constexpr int32_t kLastWeekday = 6;

std::optional<int64_t> NextIntervalUpdate(int64_t minutes, int64_t lastStart, int64_t lastStop,
                                          int64_t now, KsRunningUpdate running) {
  if (lastStart != 0 && lastStart > lastStop) {
    if (running == KsRunningUpdate::kWaitForItsEnd) return std::nullopt;
    return now + 60 * minutes;
  }
  return lastStop + 60 * minutes;
}

// The seconds of a calendar record read as if it were UTC: the local clock's reading as
// one number. The record must be a normalised one (as ToCalendar gives it).
int64_t ClockSeconds(const KsCalendarRecord& record) {
  // Days from 1970-01-01 of a proleptic Gregorian date, with years counted from March so
  // that the leap day comes last.
  const int64_t year = int64_t(record.year) - (record.month <= 2 ? 1 : 0);
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t month = record.month > 2 ? record.month - 3 : record.month + 9;
  const int64_t dayOfYear = (153 * month + 2) / 5 + record.dayOfMonth - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const int64_t days = era * 146097 + dayOfEra - 719468;
  return days * 86400 + int64_t(record.hours) * 3600 + int64_t(record.minutes) * 60 +
         record.seconds;
}

// The moment at which the local clock reads the record's date and time. When the clocks go
// back that reading occurs twice, and the conversion may give either: the first is taken,
// so that whichever one a process met before, the day's update is planned once. A reading
// skipped when the clocks go forward gives the conversion's moment past the gap.
int64_t FirstMomentReading(const KsCalendarRecord& record) {
  const int64_t moment = CDateTime::FromCalendar(record);
  const KsCalendarRecord reading = CDateTime::ToCalendar(moment);
  if (reading.hours != record.hours || reading.minutes != record.minutes ||
      reading.seconds != record.seconds) {
    return moment;  // skipped
  }
  // The same reading under the offset in force a day earlier or later, when the clock
  // really shows it then.
  const int64_t clock = ClockSeconds(reading);
  int64_t first = moment;
  for (int64_t around : {moment - 86400, moment + 86400}) {
    const int64_t offset = ClockSeconds(CDateTime::ToCalendar(around)) - around;
    const int64_t other = clock - offset;
    if (other < first && ClockSeconds(CDateTime::ToCalendar(other)) == clock) first = other;
  }
  return first;
}

std::optional<int64_t> NextCalendarUpdate(const KsUpdateSchedule& schedule, int64_t now) {
  if (schedule.hour < 0 || schedule.hour > 23 || schedule.minute < 0 || schedule.minute > 59 ||
      schedule.day > kLastWeekday) {
    return std::nullopt;
  }
  KsCalendarRecord record = CDateTime::ToCalendar(now);
  record.hours = schedule.hour;
  record.minutes = schedule.minute;
  record.seconds = 0;
  int32_t step = 1;
  if (schedule.day != kDaily) {
    step = 7;
    // The first day from today on with that weekday; the conversion carries days past
    // the month's end into the next month.
    record.dayOfMonth += (schedule.day - record.dayOfWeek + 7) % 7;
  }
  // The candidate is compared as a moment, not as a clock reading: on the day the clocks
  // go forward a skipped time has moved past the gap and is still to come even when the
  // clock already reads later; on the day they go back the first occurrence has passed
  // (and the day's update run) while the clock reads earlier again.
  int64_t next = FirstMomentReading(record);
  if (next <= now) {
    record.dayOfMonth += step;
    next = FirstMomentReading(record);
  }
  if (next <= now) return std::nullopt;  // no such clock time ahead; never a past one
  return next;
}

}  // namespace

std::optional<int64_t> KsNextUpdateTime(const KsUpdateSchedule& schedule, int64_t lastStart,
                                        int64_t lastStop, int64_t now, KsRunningUpdate running) {
  if (!schedule.enabled) return std::nullopt;
  if (schedule.day < kDaily) {
    return NextIntervalUpdate(-int64_t(schedule.day), lastStart, lastStop, now, running);
  }
  return NextCalendarUpdate(schedule, now);
}
