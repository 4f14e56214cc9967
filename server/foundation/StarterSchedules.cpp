// Update schedules of the settings store: the time of each source's next scheduled update.
// Interval schedules count from the last update recorded in the index's "Config" file;
// daily and weekly schedules are local calendar times. The computation itself is the one
// the indexer uses too (UpdateSchedule.h); this file reads the dates and keeps the times.
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "base/HierarchicalException.h"
#include "foundation/StarterSettings.h"
#include "foundation/UpdateSchedule.h"
#include "runtime/FileServices.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

// A Config that cannot be read now is tried again this much later.
constexpr int64_t kRetrySeconds = 3600;
// The next time of a schedule that can never be placed: later than any time the loop
// meets, so the source is never launched by it.
constexpr int64_t kNeverDue = std::numeric_limits<int64_t>::max();

// Older indexers wrote the state element with other capitals.
mxml_node_t* FindIndexState(mxml_node_t* config) {
  for (const char* name : {"IndexState", "indexState", "Indexstate"}) {
    if (mxml_node_t* state = XMLHelper::GetElement(config, name)) return state;
  }
  return nullptr;
}

// The dates of the last update that the index's Config records, as the indexer wrote
// them; false when the file cannot be read now. A Config without a state element (or with
// another root) is an index without an update on record: both dates stay 0.
bool ReadLastUpdateDates(const std::string& indexPath, int64_t& start, int64_t& stop) {
  start = 0;
  stop = 0;
  // An index without a path has no Config; a relative "Config" would name whatever file
  // the daemon's working folder happens to hold.
  if (indexPath.empty()) return false;
  const std::string configPath = KsJoinPath(indexPath, "Config");
  if (!KsFileExists(configPath)) return false;
  try {
    XMLTree config(XMLHelper::RepairAndExtractRoot(XMLHelper::LoadFile(configPath), "Config"));
    if (mxml_node_t* state = FindIndexState(config.get())) {
      XMLHelper::GetDateTime(state, "LastUpdateStartDate", start);
      XMLHelper::GetDateTime(state, "LastUpdateStopDate", stop);
    }
  } catch (const std::exception&) {
    // Unreadable or unparsable now; perhaps the indexer is rewriting it.
    return false;
  }
  return true;
}

}  // namespace

void StarterSettings::CalculateAllSchedules() {
  for (Source& source : Sources) CalculateSourceSchedule(source, false);
}

void StarterSettings::CalculateSourceSchedule(Source& source, bool launching) {
  source.NextScheduledUpdate = 0;
  if (!source.ScheduledUpdate) return;
  const int64_t now = mServices.now();
  const KsUpdateSchedule schedule{true, source.ScheduledDay, source.ScheduledHour,
                                  source.ScheduledMinute};
  int64_t start = 0;
  int64_t stop = 0;
  if (schedule.day <= -2) {
    if (!ReadLastUpdateDates(source.Path, start, stop)) {
      source.NextScheduledUpdate = now + kRetrySeconds;
      return;
    }
    // An index without an update on record is placed at time 0 and so is due once; its
    // launch counts as an update that runs, so the next time counts from the launch and
    // the index is not launched again on every turn of the daemon's loop.
    if (launching) start = now;
  }
  try {
    // The daemon hears of an update's end only through Config: while one runs, it looks
    // again an interval later.
    const std::optional<int64_t> next =
        KsNextUpdateTime(schedule, start, stop, now, KsRunningUpdate::kCountFromNow);
    // A schedule that no day has is never due: 0 would launch the index at once, and
    // again after each launch.
    source.NextScheduledUpdate = next ? *next : kNeverDue;
  } catch (const HierarchicalException&) {
    source.NextScheduledUpdate = kNeverDue;  // a date this system cannot represent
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
