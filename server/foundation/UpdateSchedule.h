// UpdateSchedule: when an index's next scheduled update is due. The daemon (which launches
// the index then) and the indexer (which updates itself then) both ask this one function,
// so the two can never disagree about a schedule.
//
// A pure function of the schedule's fields, the dates of the last update and the current
// time; no state, any thread. Calendar times are local (CDateTime's conversions, so the
// process's time zone).
#pragma once

#include <cstdint>
#include <optional>

struct KsUpdateSchedule {
  bool enabled = false;
  int32_t day = -1;    // 0 (Sunday) to 6 weekly, -1 daily, -2 and below every -day minutes
  int32_t hour = 0;    // daily and weekly: 0 to 23
  int32_t minute = 0;  // daily and weekly: 0 to 59
};

// What an interval schedule plans while an update runs (its start is later than its stop).
enum class KsRunningUpdate {
  // Nothing: the update that runs records its stop, and the next one counts from there.
  // For the indexer, which sees that stop at once.
  kWaitForItsEnd,
  // Now plus the interval: look again then. For the daemon, which reads the dates from
  // the index's Config and has no other news of the update's end.
  kCountFromNow,
};

// The time of the next scheduled update, in seconds since the epoch; none when nothing is
// to be planned:
// - Not enabled: none.
// - Interval (day -2 and below): lastStop + the interval, which may be past (due at once;
//   an index never updated counts from time 0). While an update runs (lastStart set and
//   later than lastStop): as running says.
// - Daily (-1) and weekly (0 to 6): the first moment after now at which the local clock
//   reads hour:minute:00, on the given weekday for a weekly schedule; the scheduled
//   moment itself counts as passed. Days are counted in calendar fields, so a
//   daylight-saving change keeps the clock time. A time skipped by the change moves
//   forward by the gap (and is still ahead while the clock reads between the two); of a
//   time that occurs twice only the first occurrence counts. Never a time in the past.
// - A clock time or weekday that no day has (hour outside 0-23, minute outside 0-59, day
//   above 6): none. The fields come from files and administrators; a time computed from
//   them could lie in the past, and a schedule always due updates on every turn.
// Throws "time" what 2 only when a date cannot be represented on this system.
std::optional<int64_t> KsNextUpdateTime(const KsUpdateSchedule& schedule, int64_t lastStart,
                                        int64_t lastStop, int64_t now, KsRunningUpdate running);
