/*
 * Checks how a progress reading becomes the bar on the launcher icon. LauncherStateFor reduces a
 * status and two file counts to a visibility and a fraction, and LauncherProperties puts both into
 * a property map. LauncherProgress keeps what it last showed, so its update count grows only when
 * the visible result changes.
 */
#include <gtest/gtest.h>

#include "app/LauncherProgress.h"

namespace {

KSIndexingProgress Progress(int32_t status, int32_t total, int32_t done) {
  KSIndexingProgress progress;
  progress.status = status;
  progress.filesTotal = total;
  progress.filesDone = done;
  return progress;
}

TEST(LauncherProgress, BarFollowsTheOverallProgress) {
  struct Case {
    int32_t status, total, done;
    bool visible;
    double progress;
  };
  // Statuses 0, 1 and 100 hide the bar even at 5 of 10 files. For the shown ones 250 of 1000 gives
  // 0.25, while a total of 0 or -1, or more done than the total (1250 of 1000), gives an empty bar
  // instead of a division by zero or a value above 1.
  const Case cases[] = {
      {100, 10, 5, false, 0.0},     {1, 10, 5, false, 0.0},       {0, 0, 0, false, 0.0},
      {200, 1000, 250, true, 0.25}, {201, 1000, 1000, true, 1.0}, {202, 0, 10, true, 0.0},
      {203, 1000, 1250, true, 0.0}, {204, -1, 0, true, 0.0},
  };
  for (const Case& c : cases) {
    const LauncherState state = LauncherStateFor(Progress(c.status, c.total, c.done));
    EXPECT_EQ(state.visible, c.visible) << c.status << " " << c.done;
    EXPECT_DOUBLE_EQ(state.progress, c.progress) << c.status << " " << c.done;
    const QVariantMap properties = LauncherProperties(state);
    EXPECT_EQ(properties.value("progress-visible").toBool(), c.visible);
    EXPECT_DOUBLE_EQ(properties.value("progress").toDouble(), c.progress);
  }
}

TEST(LauncherProgress, SignalsOnlyChangesAndTicksByState) {
  LauncherProgress launcher;
  EXPECT_EQ(launcher.NextDelayMs(), 100);
  // The second number is the running total of updates after the step, not the updates of that
  // step.
  const std::pair<KSIndexingProgress, int> steps[] = {
      {Progress(100, 0, 0), 0},                                  // nothing shown to clear
      {Progress(201, 100, 10), 1}, {Progress(201, 100, 10), 1},  // the same
      {Progress(202, 100, 10), 1},                               // another phase, the same bar
      {Progress(201, 100, 20), 2}, {Progress(100, 0, 0), 3},     // the bar goes
      {Progress(1, 0, 0), 3},
  };
  for (const auto& [progress, updates] : steps) {
    launcher.Apply(progress);
    EXPECT_EQ(launcher.Updates(), updates) << progress.status << " " << progress.filesDone;
  }
  // Without an engine the reading is idle: the next one in 15 s.
  launcher.Tick();
  EXPECT_EQ(launcher.NextDelayMs(), 15000);
}

}  // namespace
