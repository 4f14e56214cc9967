/*
 * Pins down when the daemon next updates a source, by giving a StarterSettings store a fixed clock
 * and comparing the NextScheduledUpdate it works out. The fixture moves the process to a zone with
 * daylight saving, and its helpers turn readable local times into seconds and back. Calendar
 * schedules depend on the clock alone, while interval schedules also read the dates of the last
 * update from the index's Config file, which the tests write into temporary folders. Each
 * calculation goes through CalculateSourceSchedule or CalculateAllSchedules, and
 * GetNextSourceSchedule then picks the earliest result. SetNow has to come before a calculation,
 * because the clock is read from the store's services.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/StarterSettings.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CDateTime.h"
#include "runtime/FileServices.h"

namespace {

using Source = StarterSettings::Source;

// Runs a test in a zone with daylight saving, so that calendar days of 23 and 25 hours
// occur; the process's zone is restored afterwards.
class StarterSchedules : public ::testing::Test {
 protected:
  // GoogleTest calls this before each test body. A skip here keeps the body from running, but
  // TearDown still follows, so the zone is put back in that case too.
  void SetUp() override {
    mEnvironment.emplace();
    mEnvironment->Set("TZ", "Europe/Zurich");
    // The C library keeps the zone it has loaded, so a changed TZ variable is sure to count for
    // all its time functions only after this call.
    tzset();
    // Without the zone data the C library silently falls back to UTC.
    if (LocalOffset("2024-01-15 12:00:00") == LocalOffset("2024-07-15 12:00:00")) {
      GTEST_SKIP() << "no daylight-saving data for Europe/Zurich on this machine";
    }
  }
  // The variable must be restored before tzset, or the library would load Zurich again and leave
  // it to the tests that follow in this process.
  void TearDown() override {
    mEnvironment.reset();
    tzset();
  }

  // Seconds of a local "YYYY-MM-DD hh:mm:ss", or of a UTC one when it ends with "Z".
  static int64_t At(const std::string& text) {
    // A negative result marks unreadable text, so times before 1970 cannot be used here. The
    // failure is recorded and 0 returned, which lets the test run on to its other checks.
    const int64_t seconds = LocalOrUtcSeconds(text);
    if (seconds < 0) ADD_FAILURE() << "bad time text " << text;
    return seconds < 0 ? 0 : seconds;
  }
  // The formatter is given microseconds, hence the factor of a million.
  static std::string Local(int64_t seconds) {
    return CDateTime::FormatLocalTime(seconds * 1000000, false);
  }
  // Reads the same clock text once as UTC and once as local time; the difference is the zone's
  // offset. For Zurich, 12:00 in January is 11:00 UTC, giving 3600, and 12:00 in July is 10:00
  // UTC, giving 7200.
  static int64_t LocalOffset(const std::string& localText) {
    return At(localText + "Z") - At(localText);
  }

  // Replaces the clock and hands the other services back as they were. The time is captured by
  // value, so a later change needs another call.
  void SetNow(int64_t now) {
    StarterSettings::Services services = mStore.GetServices();
    services.now = [now] { return now; };
    mStore.SetServices(services);
  }

  StarterSettings mStore;

 private:
  // Optional so that SetUp can start the change and TearDown can end it at a chosen moment, ahead
  // of its tzset call, instead of when the fixture is destroyed.
  std::optional<ScopedEnvironment> mEnvironment;
};

// The day selects the kind of schedule: -1 is daily, 3 is Wednesday, and a value such as -30 is an
// interval of 30 minutes, for which hour and minute have no effect.
Source Scheduled(int day, int hour = 0, int minute = 0, std::string path = {}) {
  Source source;
  source.ScheduledUpdate = true;
  source.ScheduledDay = day;
  source.ScheduledHour = hour;
  source.ScheduledMinute = minute;
  source.Path = std::move(path);
  source.NextScheduledUpdate = -1;  // stale, to show that it is recomputed
  return source;
}

// The calendar computation itself is the shared one (UpdateScheduleTest); here, what the
// daemon makes of it. 2024-05-15 is a Wednesday (3).
TEST_F(StarterSchedules, CalendarSchedulesAreTheSharedComputation) {
  struct Case {
    const char* what;
    int day;
    int hour;
    int minute;
    const char* now;
    const char* expected;  // local
  };
  // A time equal to now counts as past, so daily 03:00 asked at 03:00:00 gives the next day.
  // Wednesday 18:30 asked at 19:00 on a Wednesday moves seven days, from the 15th to the 22nd. On
  // 2024-03-31 the clocks jump from 02:00 to 03:00, so that row asks at the first moment after the
  // gap.
  const Case cases[] = {
      {"daily, one second before", -1, 3, 0, "2024-05-15 02:59:59", "2024-05-15 03:00:00"},
      {"daily, at the time", -1, 3, 0, "2024-05-15 03:00:00", "2024-05-16 03:00:00"},
      {"weekly today, after", 3, 18, 30, "2024-05-15 19:00:00", "2024-05-22 18:30:00"},
      {"spring, at the time", -1, 3, 0, "2024-03-31 03:00:00", "2024-04-01 03:00:00"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    const int64_t now = At(row.now);
    SetNow(now);
    Source source = Scheduled(row.day, row.hour, row.minute);
    mStore.CalculateSourceSchedule(source, false);
    EXPECT_EQ(Local(source.NextScheduledUpdate), row.expected);
    // Strictly later: a result equal to now would be due again in the same second.
    EXPECT_GT(source.NextScheduledUpdate, now);
    // Launching changes nothing for calendar schedules.
    Source launched = Scheduled(row.day, row.hour, row.minute);
    mStore.CalculateSourceSchedule(launched, true);
    EXPECT_EQ(launched.NextScheduledUpdate, source.NextScheduledUpdate);
  }
}

// A clock time that no day has is never due: neither at once nor after a launch, so the
// daemon's loop does not launch the index on every turn.
TEST_F(StarterSchedules, ScheduleThatNoDayHasIsNeverDue) {
  struct Case {
    const char* what;
    int day;
    int hour;
    int minute;
  };
  // Adding up the parts unchecked would give plausible times: hour 3 with minute -1440 is 03:00 on
  // the day before, which has always passed, and hour 24 is the next midnight. Both the daily and
  // the weekly kind are covered.
  const Case cases[] = {
      {"hour 3, minute -1440", -1, 3, -1440},
      {"minute 60, weekly", 3, 3, 60},
      {"hour 24", -1, 24, 0},
      {"hour -1, weekly", 5, -1, 0},
      {"weekday 7", 7, 3, 0},
  };
  const int64_t now = At("2024-05-15 12:00:00");
  SetNow(now);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    for (bool launching : {false, true}) {
      Source source = Scheduled(row.day, row.hour, row.minute);
      mStore.CalculateSourceSchedule(source, launching);
      // Only the distance is fixed, more than 365 days ahead, and not the exact value that stands
      // for never.
      EXPECT_GT(source.NextScheduledUpdate, now + 365LL * 86400);
    }
  }
  // Beside a good schedule, the good one is the earliest.
  mStore.Sources = {Scheduled(-1, 3, -1440), Scheduled(-1, 14, 0)};
  mStore.CalculateAllSchedules();
  int64_t next = 0;
  ASSERT_TRUE(mStore.GetNextSourceSchedule(next));
  EXPECT_EQ(Local(next), "2024-05-15 14:00:00");
}

// The dates of an IndexState element in the XML value forms: ISO 8601 UTC or decimal.
std::string IsoUtc(int64_t seconds) {
  const time_t point = time_t(seconds);
  tm fields{};
  // Broken down as UTC, because the format ends in a literal Z. The result goes into the caller's
  // own struct and not into a buffer shared by the process.
  gmtime_r(&point, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

// Builds a Config document around one state element, whose name is a parameter so that its
// spelling can vary. Both dates use the same form, ISO or decimal.
std::string ConfigWithState(const char* element, int64_t start, int64_t stop, bool iso) {
  auto date = [iso](const char* name, int64_t value) -> std::string {
    // Zero leaves the element out altogether, which is how the rows for a missing date are made.
    if (value == 0) return "";
    const std::string text = iso ? IsoUtc(value) : std::to_string(value);
    return std::string("<") + name + ">" + text + "</" + name + ">";
  };
  const std::string name = element;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Config>\n  <IndexSettings/>\n  <" +
         name +
         ">\n    <CrawlerQueue/>\n"
         "    <FirstUpdateStopDate>0</FirstUpdateStopDate>\n    " +
         date("LastUpdateStartDate", start) + date("LastUpdateStopDate", stop) +
         "\n    <ArchiveUploaderStatus>0</ArchiveUploaderStatus>\n  </" + name +
         ">\n  <IndexerOptions/>\n</Config>\n";
}

// What an interval schedule counts from.
enum class Base { Stop, Now, Zero };

// One row for the interval test. The expected time is the base plus the interval, unless retry is
// set, in which case the interval plays no part.
struct IntervalCase {
  const char* what;
  std::optional<std::string> config;  // none: no Config file
  bool launching;
  Base base;
  std::optional<int64_t> retry;  // set: now + this, whatever the base
};

TEST_F(StarterSchedules, IntervalSchedules) {
  constexpr int kMinutes = 30;
  const int64_t now = At("2024-05-15 12:00:00");
  const int64_t stop = now - 7200;  // stop + 30 minutes is already past
  // The update ran for ten minutes, so mistaking the start for the stop would show up as a result
  // 600 seconds too early.
  const int64_t start = stop - 600;
  // The lower-case element comes first and carries the earlier date. Taking the first match in
  // document order would give start + 1800 instead of stop + 1800.
  const std::string stateAndOther =
      "<Config><indexState><LastUpdateStopDate>" + std::to_string(start) +
      "</LastUpdateStopDate></indexState><IndexState><LastUpdateStopDate>" + std::to_string(stop) +
      "</LastUpdateStopDate></IndexState></Config>";

  // With a finished update the next one is stop + 1800, here now - 5400: a time already past is
  // kept and not raised to now. A start later than the stop means no finished run to count from,
  // so now is used; equal dates count as finished. Without any dates the result is 0 + 1800, a
  // moment in 1970 and therefore due. A Config that is absent or unparsable gives now + 3600,
  // launching or not.
  const IntervalCase cases[] = {
      {"stopped after it started",
       ConfigWithState("IndexState", start, stop, false),
       false,
       Base::Stop,
       {}},
      {"dates in ISO form",
       ConfigWithState("IndexState", start, stop, true),
       false,
       Base::Stop,
       {}},
      {"started after it stopped",
       ConfigWithState("IndexState", now - 100, stop, false),
       false,
       Base::Now,
       {}},
      {"started after it stopped, ISO",
       ConfigWithState("IndexState", now - 100, stop, true),
       false,
       Base::Now,
       {}},
      {"started when it stopped",
       ConfigWithState("IndexState", stop, stop, false),
       false,
       Base::Stop,
       {}},
      {"launching", ConfigWithState("IndexState", start, stop, false), true, Base::Now, {}},
      {"never updated", ConfigWithState("IndexState", 0, 0, false), false, Base::Zero, {}},
      {"never updated, launching", ConfigWithState("IndexState", 0, 0, false), true, Base::Now, {}},
      {"only a stop date", ConfigWithState("IndexState", 0, stop, true), false, Base::Stop, {}},
      {"lower-case variant",
       ConfigWithState("indexState", start, stop, false),
       false,
       Base::Stop,
       {}},
      {"other capitals", ConfigWithState("Indexstate", start, stop, false), false, Base::Stop, {}},
      {"IndexState before the variants", stateAndOther, false, Base::Stop, {}},
      // No update on record: due once, and counted from the launch after it.
      {"no IndexState", "<Config><IndexSettings/></Config>", false, Base::Zero, {}},
      {"no IndexState, launching", "<Config><IndexSettings/></Config>", true, Base::Now, {}},
      {"another root", "<Settings><IndexState/></Settings>", false, Base::Zero, {}},
      {"no Config", std::nullopt, false, Base::Zero, 3600},
      {"no Config, launching", std::nullopt, true, Base::Zero, 3600},
      {"unparsable Config", "<Config><IndexState>", false, Base::Zero, 3600},
      {"empty Config", "", true, Base::Zero, 3600},
  };
  for (const IntervalCase& row : cases) {
    SCOPED_TRACE(row.what);
    // A new folder for each row, so that a row without a Config cannot find the one written by the
    // row before.
    ScopedTempDir index;
    // An empty string still creates a file, an empty one; only nullopt leaves the folder without a
    // Config.
    if (row.config) KsWriteFileAtomic(index / "Config", *row.config);
    SetNow(now);
    // The minutes are passed negated to mark an interval. Hour 7 and minute 15 are there to show
    // that they do not shift it.
    Source source = Scheduled(-kMinutes, 7, 15, index.Path());
    mStore.CalculateSourceSchedule(source, row.launching);
    int64_t expected = 0;
    if (row.retry) {
      expected = now + *row.retry;
    } else {
      const int64_t base = row.base == Base::Stop ? stop : row.base == Base::Now ? now : 0;
      expected = base + 60 * kMinutes;
    }
    EXPECT_EQ(source.NextScheduledUpdate, expected);
  }
}

TEST_F(StarterSchedules, IntervalScheduleWithoutReadableConfig) {
  const int64_t now = At("2024-05-15 12:00:00");
  SetNow(now);
  ScopedTempDir index;
  // A folder where the file should be cannot be read as one.
  KsCreateFolder(index / "Config");
  Source folder = Scheduled(-60, 0, 0, index.Path());
  mStore.CalculateSourceSchedule(folder, false);
  EXPECT_EQ(folder.NextScheduledUpdate, now + 3600);

  // Without a path there is no Config to look for: a "Config" in the working folder
  // must not be taken for the index's.
  ScopedTempDir working;
  // This Config has a state without dates, so reading it by mistake would give 0 + 3600. That lies
  // far from the expected now + 3600.
  KsWriteFileAtomic(working / "Config", "<Config><IndexState/></Config>");
  // Changes the working folder for one scope. The member initializer saves the old folder before
  // the constructor body leaves it, and the destructor returns there before the temporary folder
  // goes away.
  struct WorkingFolder {
    explicit WorkingFolder(const std::string& path) { std::filesystem::current_path(path); }
    ~WorkingFolder() { std::filesystem::current_path(previous); }
    std::filesystem::path previous = std::filesystem::current_path();
  };
  Source noPath = Scheduled(-60, 0, 0, "");
  {
    WorkingFolder inside(working.Path());
    mStore.CalculateSourceSchedule(noPath, false);
  }
  EXPECT_EQ(noPath.NextScheduledUpdate, now + 3600);
}

TEST_F(StarterSchedules, UnscheduledSourceHasNoTime) {
  SetNow(At("2024-05-15 12:00:00"));
  // One value for each kind: interval, daily and weekly. With the switch off, all give 0, which
  // also replaces the stale -1 that Scheduled put in.
  for (int day : {-30, -1, 3}) {
    SCOPED_TRACE(day);
    Source source = Scheduled(day, 3, 0);
    source.ScheduledUpdate = false;
    mStore.CalculateSourceSchedule(source, true);
    EXPECT_EQ(source.NextScheduledUpdate, 0);
  }
}

TEST_F(StarterSchedules, CalculateAllSchedulesVisitsEverySource) {
  const int64_t now = At("2024-05-15 12:00:00");
  SetNow(now);
  ScopedTempDir index;
  // Ten minutes from this stop is now + 300, while a launch would give now + 600, so the last
  // check can tell the two apart.
  const int64_t stop = now - 300;
  KsWriteFileAtomic(index / "Config", ConfigWithState("IndexState", stop - 60, stop, false));
  mStore.Sources = {Scheduled(-1, 3, 0), Scheduled(3, 18, 0), Scheduled(-1, 3, 0),
                    Scheduled(-10, 0, 0, index.Path())};
  mStore.Sources[2].ScheduledUpdate = false;
  mStore.CalculateAllSchedules();
  // At noon, 03:00 has passed and moves to the next day, while Wednesday 18:00 is still ahead on
  // the same day.
  EXPECT_EQ(Local(mStore.Sources[0].NextScheduledUpdate), "2024-05-16 03:00:00");
  EXPECT_EQ(Local(mStore.Sources[1].NextScheduledUpdate), "2024-05-15 18:00:00");
  EXPECT_EQ(mStore.Sources[2].NextScheduledUpdate, 0);
  // Not a launch: counted from the recorded stop.
  EXPECT_EQ(mStore.Sources[3].NextScheduledUpdate, stop + 600);
}

struct NextCase {
  const char* what;
  std::vector<std::pair<bool, int64_t>> sources;  // ScheduledUpdate, NextScheduledUpdate
  bool found;
  int64_t next;
};

TEST_F(StarterSchedules, GetNextSourceSchedule) {
  // A value no row uses as a time, to show that the output argument is left alone when nothing is
  // scheduled.
  constexpr int64_t untouched = 4242;
  // Zero is a real time here and the smallest one, so a scheduled source with 0 wins. The same 0
  // on an unscheduled source is ignored, as its switch is looked at first.
  const NextCase cases[] = {
      {"no sources", {}, false, untouched},
      {"none scheduled", {{false, 100}, {false, 0}}, false, untouched},
      {"one", {{true, 500}}, true, 500},
      {"smallest wins", {{true, 900}, {true, 300}, {true, 600}}, true, 300},
      {"two at the same time", {{true, 700}, {true, 700}}, true, 700},
      {"unscheduled ones ignored", {{false, 10}, {true, 800}, {false, 20}}, true, 800},
      {"due at once", {{true, 800}, {true, 0}, {true, 900}}, true, 0},
  };
  for (const NextCase& row : cases) {
    SCOPED_TRACE(row.what);
    // All rows share the fixture's store, so the sources of the previous row have to go first.
    mStore.Sources.clear();
    for (const auto& [scheduled, next] : row.sources) {
      Source source;
      source.ScheduledUpdate = scheduled;
      source.NextScheduledUpdate = next;
      mStore.Sources.push_back(source);
    }
    int64_t next = untouched;
    EXPECT_EQ(mStore.GetNextSourceSchedule(next), row.found);
    EXPECT_EQ(next, row.next);
  }
}

}  // namespace
