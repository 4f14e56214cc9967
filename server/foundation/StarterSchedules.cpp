// Update schedules of the settings store: the time of each source's next scheduled update.
// Interval schedules count from the last update recorded in the index's "Config" file;
// daily and weekly schedules are local calendar times.
#include <cstdint>
#include <exception>
#include <string>

#include "foundation/StarterSettings.h"
#include "runtime/CDateTime.h"
#include "runtime/FileServices.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

// A Config that cannot be read now is tried again this much later.
constexpr int64_t kRetrySeconds = 3600;

using TreeHolder = XMLTreeHolder;

// Older indexers wrote the state element with other capitals.
mxml_node_t* FindIndexState(mxml_node_t* config) {
  for (const char* name : {"IndexState", "indexState", "Indexstate"}) {
    if (mxml_node_t* state = XMLHelper::GetElement(config, name)) return state;
  }
  return nullptr;
}

// The next time of an interval schedule of the given minutes.
int64_t NextIntervalUpdate(const std::string& indexPath, int64_t minutes, int64_t now,
                           bool launching) {
  // An index without a path has no Config; a relative "Config" would name whatever file
  // the daemon's working folder happens to hold.
  if (indexPath.empty()) return now + kRetrySeconds;
  const std::string configPath = KsJoinPath(indexPath, "Config");
  if (!KsFileExists(configPath)) return now + kRetrySeconds;

  int64_t start = 0;
  int64_t stop = 0;
  try {
    TreeHolder config(XMLHelper::RepairAndExtractRoot(XMLHelper::LoadFile(configPath), "Config"));
    // A Config without a state element (or with another root) is an index that has no
    // update on record. Placing it at time 0 makes it due once; after its launch the
    // next time counts from the launch, so it is not launched again on every turn of the
    // daemon's loop.
    if (mxml_node_t* state = FindIndexState(config.Get())) {
      XMLHelper::GetDateTime(state, "LastUpdateStartDate", start);
      XMLHelper::GetDateTime(state, "LastUpdateStopDate", stop);
    }
  } catch (const std::exception&) {
    // Unreadable or unparsable now; perhaps the indexer is rewriting it.
    return now + kRetrySeconds;
  }
  if (launching) start = now;

  // A start later than the last stop is an update that runs, was interrupted or is being
  // launched: count from now.
  const int64_t base = (start != 0 && start > stop) ? now : stop;
  return base + 60 * minutes;
}

int64_t NextCalendarUpdate(const StarterSettings::Source& source, int64_t now) {
  KsCalendarRecord record = CDateTime::ToCalendar(now);
  const int64_t timeOfDay =
      int64_t(record.hours) * 3600 + int64_t(record.minutes) * 60 + record.seconds;
  const int64_t scheduledTime =
      int64_t(source.ScheduledHour) * 3600 + int64_t(source.ScheduledMinute) * 60;
  // The conversion back carries days past the month's end and weekdays past 6, so days
  // are added by counting, never as 86400 seconds (which would drift on daylight-saving
  // days).
  if (timeOfDay >= scheduledTime) {
    ++record.dayOfMonth;
    ++record.dayOfWeek;
  }
  record.hours = source.ScheduledHour;
  record.minutes = source.ScheduledMinute;
  record.seconds = 0;
  if (source.ScheduledDay >= 0) {
    int32_t delta = source.ScheduledDay - record.dayOfWeek;
    while (delta < 0) delta += 7;
    record.dayOfMonth += delta;
    record.dayOfWeek += delta;
  }
  return CDateTime::FromCalendar(record);
}

}  // namespace

void StarterSettings::CalculateAllSchedules() {
  for (Source& source : Sources) CalculateSourceSchedule(source, false);
}

void StarterSettings::CalculateSourceSchedule(Source& source, bool launching) {
  source.NextScheduledUpdate = 0;
  if (!source.ScheduledUpdate) return;
  const int64_t now = mServices.now();
  if (source.ScheduledDay <= -2) {
    source.NextScheduledUpdate =
        NextIntervalUpdate(source.Path, -int64_t(source.ScheduledDay), now, launching);
  } else {
    source.NextScheduledUpdate = NextCalendarUpdate(source, now);
  }
}

bool StarterSettings::GetNextSourceSchedule(int64_t& next) const {
  bool found = false;
  int64_t earliest = 0;
  for (const Source& source : Sources) {
    if (!source.ScheduledUpdate) continue;
    if (!found || source.NextScheduledUpdate < earliest) earliest = source.NextScheduledUpdate;
    found = true;
  }
  if (found) next = earliest;
  return found;
}
