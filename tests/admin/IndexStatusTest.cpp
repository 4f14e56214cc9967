/*
 * Feeds hand-made progress records to the widgets that show the state of indexing and checks what
 * they draw and say. The gear and the two-pane view both remember the record before, so where one
 * widget takes several rows their order is part of the test. The view shows its idle pane for
 * status 0, 1 and 100 and its indexing pane for 200 to 205. The window timer is tested with real
 * windows and a running event loop, so those tests wait for a condition. The last test follows the
 * blacklist flag from one reader of the records to the gear.
 */
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "ui/IndexStatus.h"
#include "ui/OverallProgress.h"
#include "ui/ProgressGear.h"
#include "ui/WindowTimer.h"

namespace {

using admin_test::Spin;
using admin_test::SpinUntil;

// Total comes before done here, the reverse of GearPercent. The callers fill in further fields
// where a test needs them.
KSIndexingProgress Progress(int32_t status, int32_t total = 0, int32_t done = 0) {
  KSIndexingProgress progress;
  progress.status = status;
  progress.filesTotal = total;
  progress.filesDone = done;
  return progress;
}

TEST(ProgressGear, PercentMovesInThirtyTwoSteps) {
  struct Case {
    int32_t done, total;
    int percent;
  };
  // The share is rounded to the nearest of 32 steps and then cut to a whole percent: 15 of 1000 is
  // 0.48 steps and gives 0, 16 of 1000 is 0.51, so one step, 3.125 and thus 3. Without a total,
  // any work done counts as 100 and none as 0. Values outside the range are held to 0 and 100.
  const Case cases[] = {
      {500, 1000, 50}, {1, 1000, 0},    {999, 1000, 100},  {10, 0, 100},
      {0, 0, 0},       {0, 1000, 0},    {1000, 1000, 100}, {15, 1000, 0},
      {16, 1000, 3},   {250, 1000, 25}, {-5, 10, 0},       {2000, 1000, 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GearPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(ProgressGear, FramesAreRedrawnOnlyWhenThePercentChanges) {
  ProgressGear gear;
  // -1 stands for no percent drawn yet, so the first busy record causes a redraw even at 0 %.
  ASSERT_EQ(gear.Percent(), -1);
  ASSERT_TRUE(gear.Invisible());
  // Each step: the record, then the percent drawn and the redraws counted so far.
  struct Step {
    KSIndexingProgress progress;
    int percent;
    int redraws;
    bool invisible;
  };
  // The rows run in order on one gear and the redraws add up. 510 of 1000 is 16.32 steps, still
  // 16, so the percent stays 50 and the count 2. After the full disk, the record without a total
  // gives 100 again: the gear comes back with the frames it had.
  const Step steps[] = {
      {Progress(100), -1, 0, true},             // idle: nothing drawn
      {Progress(200, 1000, 500), 0, 1, false},  // file names: always 0 %
      {Progress(200, 1000, 900), 0, 1, false},  // still 0 %: no redraw
      {Progress(201, 1000, 500), 50, 2, false},
      {Progress(201, 1000, 510), 50, 2, false},  // the same step of 32
      {Progress(203, 1000, 999), 100, 3, false},
      {Progress(150), 100, 3, false},  // below 200: the frames stay
      {Progress(1), 100, 3, true},     // disk full
      {Progress(202, 0, 10), 100, 3, false},
      {Progress(204, 1000, 1), 0, 4, false},
  };
  for (const Step& s : steps) {
    gear.Apply(s.progress);
    EXPECT_EQ(gear.Percent(), s.percent) << s.progress.status << " " << s.progress.filesDone;
    EXPECT_EQ(gear.FrameRedraws(), s.redraws) << s.progress.status;
    EXPECT_EQ(gear.Invisible(), s.invisible) << s.progress.status;
  }
  EXPECT_EQ(gear.Frames().size(), 12U);
}

TEST(ProgressGear, TooltipTellsThePhaseAndCounts) {
  struct Case {
    int32_t status;
    const char* tip;
  };
  // Phases 201, 202 and 204 tell both counts, 200 only its name. The others have to empty the
  // tooltip, or the text of an earlier phase would stay.
  const Case cases[] = {
      {200, "Indexing file names…"},
      {201, "Indexing 12,345 files, 1,234 done"},
      {202, "Updating 12,345 files, 1,234 done"},
      {203, ""},
      {204, "Processing 12,345 files, 1,234 done"},
      {205, ""},
      {150, ""},
      {100, ""},
  };
  ProgressGear gear;
  for (const Case& c : cases) {
    gear.Apply(Progress(201, 12345, 1234));  // a tooltip to replace
    gear.Apply(Progress(c.status, 12345, 1234));
    EXPECT_EQ(gear.toolTip(), QString::fromUtf8(c.tip)) << c.status;
  }
}

TEST(ProgressGear, ReportsDiskFullOnEveryPollAndEachBlacklistUpdate) {
  ProgressGear gear;
  std::vector<bool> full;
  int blacklist = 0;
  QObject::connect(&gear, &ProgressGear::diskFull, [&](bool value) { full.push_back(value); });
  QObject::connect(&gear, &ProgressGear::blacklistUpdated, [&] { ++blacklist; });
  KSIndexingProgress progress = Progress(1);
  progress.blacklistUpdated = true;
  gear.Apply(progress);
  gear.Apply(progress);
  gear.Apply(Progress(100));
  // The signal comes with each record, whether its value changed or not, and also carries the
  // false that ends the state.
  EXPECT_EQ(full, (std::vector<bool>{true, true, false}));
  // Only the first two records carry the flag, and each is reported, although they are the same
  // record.
  EXPECT_EQ(blacklist, 2);
  EXPECT_TRUE(gear.Invisible());
}

// The gear's own opacity where the wedge still to do lies, 20 % of it where the work is done.
TEST(ProgressGear, DoneShareOfTheGearIsFaded) {
  const std::vector<QImage> plain = GearFrames();
  ASSERT_EQ(plain.size(), 12U);
  const QImage& frame = plain.front();
  // The outermost opaque gear pixels left and right of the centre row.
  int left = -1, right = -1;
  // Only full opacity counts: a smoothed edge pixel starts with a lower alpha and would spoil the
  // comparison with 255 and 51.
  for (int x = 0; x < frame.width(); ++x)
    if (qAlpha(frame.pixel(x, 8)) == 255) {
      if (left < 0) left = x;
      right = x;
    }
  // Protects the reads below, as pixel() needs a position inside the image, and makes sure that
  // the two samples lie on either side of the middle column.
  ASSERT_GE(left, 0);
  ASSERT_LT(left, 8);
  ASSERT_GT(right, 8);
  struct Case {
    int percent;
    int leftAlpha, rightAlpha;  // 255 full, about 51 faded
  };
  // Clockwise from the top: the right half is done first.
  const Case cases[] = {{0, 255, 255}, {50, 255, 51}, {100, 51, 51}};
  for (const Case& c : cases) {
    const QImage drawn = GearFrameForPercent(frame, c.percent);
    // The tolerance of 2 leaves room for rounding when the faded part is blended.
    EXPECT_NEAR(qAlpha(drawn.pixel(left, 8)), c.leftAlpha, 2) << c.percent;
    EXPECT_NEAR(qAlpha(drawn.pixel(right, 8)), c.rightAlpha, 2) << c.percent;
    // Outside the gear nothing shows.
    EXPECT_EQ(qAlpha(drawn.pixel(8, 8)), 0) << c.percent;
  }
  // The frames turn: no two neighbours are the same picture.
  for (size_t i = 0; i + 1 < plain.size(); ++i) EXPECT_NE(plain[i], plain[i + 1]) << i;
}

struct StatusCase {
  const char* name;
  KSIndexingProgress progress;
  bool idle;
  // Idle pane: status, items, size; indexing pane: phase, counts, remaining time.
  const char* first;
  const char* second;
  const char* third;
  // True where the bar gets a maximum of 0, which QProgressBar shows as a moving bar without a
  // percentage.
  bool busyBar = false;
};

// Sizes are given in kB of 1000 bytes, so 2000 reads "2 MB". A temporary size of 0, or a pause
// code without a text, leaves its bracket out.
KSIndexingProgress Idle(int32_t status, int64_t items, int64_t sizeKB, int64_t temporaryKB,
                        int32_t pause) {
  KSIndexingProgress progress = Progress(status);
  progress.fileCount = items;
  progress.indexSizeKB = sizeKB;
  progress.temporarySizeKB = temporaryKB;
  progress.pauseReason = pause;
  return progress;
}

// The task only adds a bracket behind the phase. Remaining seconds of 0 mean that there is no
// estimate.
KSIndexingProgress Busy(int32_t status, int32_t task, int32_t total, int32_t done,
                        int32_t remaining) {
  KSIndexingProgress progress = Progress(status, total, done);
  progress.task = task;
  progress.remainingSeconds = remaining;
  return progress;
}

TEST(IndexStatus, PanesShowTheRecord) {
  // In "processing" more files are done than the total says, 1250 against 1000, so the total is
  // dropped and the bar turns busy; 1000 of 1000 is still shown in full. Status 205 has no phase
  // text, which leaves the task's bracket with its leading space. "no total" has 600 s remaining,
  // yet shows no time, as there is nothing to measure the progress against.
  const StatusCase cases[] = {
      {"idle", Idle(100, 1234567, 2000, 0, 0), true, "Idle", "1,234,567", "2 MB"},
      {"temporary", Idle(100, 1, 2000, 1000, 6), true, "Idle", "1", "2 MB (+ 1 MB temporary)"},
      {"paused", Idle(100, 0, 10, 0, 3), true, "Idle", "0",
       "10 kB (compact paused: Machine is busy)"},
      {"both", Idle(100, 0, 2000, 1000, 7), true, "Idle", "0",
       "2 MB (+ 1 MB temporary) (compact paused: Another index is busy)"},
      {"disk full", Idle(1, 5, 0, 0, 4), true, "Disk full", "5",
       "0 B (compact paused: Your disk is almost full.)"},
      // An unknown state keeps the state text of the refresh before.
      {"unknown", Idle(0, 7, 0, 0, 0), true, "Disk full", "7", "0 B"},
      {"names", Busy(200, 0, 1000, 250, 0), false, "Indexing file names…", "250 files of 1,000",
       ""},
      {"content", Busy(201, 2, 1000, 250, 0), false, "Indexing content… (optimizing index)",
       "250 files of 1,000", ""},
      {"updating", Busy(202, 0, 1000, 1000, 0), false, "Updating…", "1,000 files of 1,000", ""},
      {"finishing", Busy(203, 0, 0, 0, 0), false, "Finishing…", "", "", true},
      {"processing", Busy(204, 0, 1000, 1250, 0), false, "Processing…", "1,250 files", "", true},
      {"later phase", Busy(205, 1, 0, 3, 0), false, " (sorting index)", "3 files", "", true},
      {"no total", Busy(201, 0, 0, 0, 600), false, "Indexing content…", "", "", true},
  };
  // One view takes all rows, because the "unknown" row expects the state text that the disk-full
  // row before it left behind.
  IndexStatus view;
  for (const StatusCase& c : cases) {
    view.Show(c.progress);
    if (c.idle) {
      // Fatal, since the labels of a pane that is not showing would prove nothing.
      ASSERT_EQ(view.CurrentPane(), view.IdlePane()) << c.name;
      EXPECT_EQ(view.IdleStatus()->text(), QString::fromUtf8(c.first)) << c.name;
      EXPECT_EQ(view.IdleItems()->text(), QString::fromUtf8(c.second)) << c.name;
      EXPECT_EQ(view.IdleIndexSize()->text(), QString::fromUtf8(c.third)) << c.name;
    } else {
      ASSERT_EQ(view.CurrentPane(), view.IndexingPane()) << c.name;
      EXPECT_EQ(view.IndexingStatus()->text(), QString::fromUtf8(c.first)) << c.name;
      EXPECT_EQ(view.IndexingProgress()->text(), QString::fromUtf8(c.second)) << c.name;
      EXPECT_EQ(view.IndexingDuration()->text(), QString::fromUtf8(c.third)) << c.name;
      EXPECT_EQ(view.IndexingBar()->maximum() == 0, c.busyBar) << c.name;
      if (!c.busyBar) {
        EXPECT_EQ(view.IndexingBar()->maximum(), c.progress.filesTotal) << c.name;
        EXPECT_EQ(view.IndexingBar()->value(), c.progress.filesDone) << c.name;
      }
    }
  }
}

TEST(IndexStatus, RemainingTimeAndIdleDate) {
  IndexStatus view;
  view.Show(Busy(201, 0, 1000, 10, 600));
  // Only the ending is checked; the wording of the duration itself has its own tests with the
  // formatters.
  EXPECT_TRUE(view.IndexingDuration()->text().endsWith(" remaining"))
      << view.IndexingDuration()->text().toStdString();
  view.Show(Busy(201, 0, 1000, 10, 0));
  // The time of the record before must not stay behind when the estimate goes.
  EXPECT_EQ(view.IndexingDuration()->text(), "");

  KSIndexingProgress dated = Progress(100);
  dated.lastUpdateDate = 1700000000;  // 14 November 2023
  view.Show(dated);
  // Looks just for the digits of the year, because the layout of a date depends on the locale.
  EXPECT_TRUE(view.IdleDate()->text().contains("23")) << view.IdleDate()->text().toStdString();
  view.Show(Progress(100));
  EXPECT_EQ(view.IdleDate()->text(), "");
}

TEST(IndexStatus, PaneIsSwappedOnlyWhenTheStateChanges) {
  QWidget window;
  // A child of a window that is shown, since isVisible() is true only when all parents are visible
  // too.
  auto* view = new IndexStatus(&window);
  view->resize(300, 120);
  window.resize(300, 120);
  window.show();
  // Before the first record neither pane is chosen, so that record counts as the first swap.
  EXPECT_EQ(view->CurrentPane(), nullptr);
  const int32_t statuses[] = {100, 100, 0, 201, 202, 203, 100, 1, 204};
  const QWidget* panes[] = {view->IdlePane(),     view->IdlePane(),     view->IdlePane(),
                            view->IndexingPane(), view->IndexingPane(), view->IndexingPane(),
                            view->IdlePane(),     view->IdlePane(),     view->IndexingPane()};
  // The count grows only where the pane differs from the one before: 0 after 100 keeps it at 1,
  // 201 raises it to 2, and 202 and 203 leave it there.
  const int swaps[] = {1, 1, 1, 2, 2, 2, 3, 3, 4};
  for (size_t i = 0; i < std::size(statuses); ++i) {
    view->Show(Progress(statuses[i], 10, 1));
    EXPECT_EQ(view->CurrentPane(), panes[i]) << i;
    EXPECT_EQ(view->PaneSwaps(), swaps[i]) << i;
    EXPECT_TRUE(view->CurrentPane()->isVisible()) << i;
    // The pane that comes in has to fill the view, also when the view got its size before the pane
    // was shown.
    EXPECT_EQ(view->CurrentPane()->size(), view->size()) << i;
    const QWidget* other =
        view->CurrentPane() == view->IdlePane() ? view->IndexingPane() : view->IdlePane();
    EXPECT_FALSE(other->isVisible()) << i;
  }
}

TEST(IndexStatus, CompactionPauseReasons) {
  // Codes without a reason give an empty text instead of a general one, which lets the size line
  // leave out its bracket.
  const std::pair<int, const char*> cases[] = {
      {3, "Machine is busy"},
      {4, "Your disk is almost full."},
      {5, "Computer running on battery"},
      {7, "Another index is busy"},
      {0, ""},
      {6, ""},
      {8, ""},
  };
  for (const auto& [reason, text] : cases)
    EXPECT_EQ(IndexStatus::compactStatusDescription(reason), QString::fromUtf8(text)) << reason;
}

TEST(WindowTimer, IntervalFollowsTheWindow) {
  // Held by pointer, so that the window can be destroyed while the timer lives on.
  auto window = std::make_unique<QWidget>();
  int ticks = 0;
  // The intervals are in seconds: for the active window, for one that shows behind others and for
  // one hidden or minimized. A negative one stops the timer, which IntervalMs() reports as -1.
  WindowTimer timer(window.get(), 1.0, 15.0, -1.0, [&] { ++ticks; });
  EXPECT_EQ(timer.IntervalMs(), -1);  // not shown yet
  window->show();
  window->activateWindow();
  // Activation is reported by the window system some time after the call, so each change is waited
  // for rather than read at once.
  ASSERT_TRUE(SpinUntil([&] { return timer.IntervalMs() == 1000; }, 5));
  // Behind another window.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(SpinUntil([&] { return timer.IntervalMs() == 15000; }, 5));
  window->showMinimized();
  ASSERT_TRUE(SpinUntil([&] { return timer.IntervalMs() == -1; }, 5));
  window->showNormal();
  // Whether the restored window also becomes the active one is up to the window system, so either
  // running interval is accepted.
  ASSERT_TRUE(SpinUntil([&] { return timer.IntervalMs() != -1; }, 5));
  window->hide();
  ASSERT_TRUE(SpinUntil([&] { return timer.IntervalMs() == -1; }, 5));
  window->show();
  ASSERT_TRUE(SpinUntil([&] { return timer.IntervalMs() != -1; }, 5));
  // A window that goes counts as hidden.
  window.reset();
  ASSERT_TRUE(SpinUntil([&] { return timer.IntervalMs() == -1; }, 5));
  EXPECT_EQ(ticks, 0);  // every tick comes an interval late
}

TEST(WindowTimer, NoTicksWhileAnApplicationModalDialogRuns) {
  QWidget window;
  window.show();
  int ticks = 0;
  // All three intervals are the same 20 ms, so it makes no difference which window is active.
  WindowTimer timer(&window, 0.02, 0.02, 0.02, [&] { ++ticks; });
  // Shows first that the timer ticks at all; without this, a dead timer would pass the check for
  // no ticks.
  ASSERT_TRUE(SpinUntil([&] { return ticks >= 3; }, 5));

  // Starts at -1 so that the test fails if the inner timer below never ran, where 0 would look
  // like success.
  int ticksInModal = -1;
  QDialog dialog(&window);
  dialog.setWindowModality(Qt::ApplicationModal);
  // Queued before exec(), so it runs inside the dialog's own loop and counts from a moment when
  // the dialog is already modal.
  QTimer::singleShot(0, &dialog, [&] {
    // Copied into the inner lambda, because this variable is gone by the time that one runs. In
    // the 300 ms about 15 ticks would fall due.
    const int before = ticks;
    // Well over the interval while the dialog runs.
    QTimer::singleShot(300, &dialog, [&, before] {
      ticksInModal = ticks - before;
      dialog.accept();
    });
  });
  dialog.exec();
  EXPECT_EQ(ticksInModal, 0);
  const int after = ticks;
  // The pause ends with the dialog: the same timer goes on without being started again.
  ASSERT_TRUE(SpinUntil([&] { return ticks >= after + 3; }, 5));

  // The timer's window that is itself the modal one goes on ticking.
  QDialog modalWindow;
  modalWindow.setWindowModality(Qt::ApplicationModal);
  int own = 0;
  WindowTimer ownTimer(&modalWindow, 0.02, 0.02, 0.02, [&] { ++own; });
  QTimer::singleShot(300, &modalWindow, [&] { modalWindow.accept(); });
  modalWindow.exec();
  // About 15 ticks fit into the 300 ms; asking for 3 leaves room for a slow machine.
  EXPECT_GE(own, 3);
}

// A reader other than the gear keeps the blacklist flag that the engine's read cleared; the
// gear's next poll reports it, once.
TEST(OverallProgress, BlacklistFlagMetByAnotherReaderReachesTheGearOnce) {
  KSIndexingProgress statusRead = Progress(201, 10, 1);
  statusRead.blacklistUpdated = true;
  // Moves the flag out of the record into a kept place, so the reader that met it does not report
  // it itself.
  KeepBlacklistFlag(statusRead);
  EXPECT_FALSE(statusRead.blacklistUpdated);
  KSIndexingProgress quiet = Progress(201, 10, 2);
  KeepBlacklistFlag(quiet);  // a later reader without news leaves the kept flag

  ProgressGear gear;
  int reported = 0;
  QObject::connect(&gear, &ProgressGear::blacklistUpdated, [&] { ++reported; });
  for (int poll = 0; poll < 2; ++poll) {
    KSIndexingProgress gearRead = Progress(201, 10, 3);
    // Puts a kept flag into the gear's record and forgets it. The first poll therefore reports the
    // update and the second finds nothing, although neither record came with the flag set. It has
    // to run before Apply, which sees only the record.
    TakeBlacklistFlag(gearRead);
    gear.Apply(gearRead);
  }
  EXPECT_EQ(reported, 1);
}

}  // namespace
