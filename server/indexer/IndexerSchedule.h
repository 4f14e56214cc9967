// The time of an index's next scheduled update, as a function of its settings, the dates
// of its last update and the current time, so that schedules can be checked for any
// moment and any time zone without a running indexer.
#pragma once

#include <cstdint>

#include "indexer/Indexer.h"

// Seconds since the Unix epoch of the next scheduled update; 0 for none.
// - Updates disabled: 0.
// - UpdateEveryDay below -1: every (-day) minutes, counted from lastStop; 0 while an update
//   runs (lastStart set and later than lastStop).
// - UpdateEveryDay -1: daily at UpdateEveryHour:UpdateEveryMinute local time; from 0 (Sunday)
//   to 6 (Saturday): weekly on that day. The scheduled minute itself counts as passed, so
//   evaluating at 03:00 a 03:00 schedule gives the next day's (or week's) 03:00.
// Days are counted in calendar fields, so a daylight-saving change keeps the clock time.
int64_t KsNextIndexUpdateTime(const Indexer::IndexSettings& settings, int64_t lastStart,
                              int64_t lastStop, int64_t now);
