// The troubleshooting dialog, answered as a user answers it: a timer finds it among the
// top-level widgets once it shows, ticks its boxes and clicks, inside its own modal loop.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "AdminTestSupport.h"
#include "app/AppPaths.h"
#include "app/FirstAid.h"
#include "app/SearchCenterController.h"
#include "settings/SettingsController.h"
#include "support/PrivateHome.h"

namespace {

using admin_test::ScriptedPresenter;

struct Answer {
  bool rebuild = false;
  bool benchmark = false;
  bool ok = false;
};

// Answers every FirstAid dialog that shows while it lives; seen runs first, on the open
// dialog. One left open for 10 s is cancelled, so that a test never hangs in its loop.
class FirstAidAnswerer {
 public:
  FirstAidAnswerer(Answer answer, std::function<void(FirstAid&)> seen = {})
      : mAnswer(answer), mSeen(std::move(seen)) {
    mClock.start();
    QObject::connect(&mTimer, &QTimer::timeout, [this] { Poll(); });
    mTimer.start(20);
  }

  int shown = 0;
  bool timedOut = false;

 private:
  void Poll() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<FirstAid*>(widget);
      if (!dialog || !dialog->isVisible()) continue;
      if (mClock.elapsed() > 10000) {
        timedOut = true;
        dialog->reject();
        continue;
      }
      ++shown;
      if (mSeen) mSeen(*dialog);
      // Boxes as a user leaves them: clicked when their state has to change.
      if (dialog->RebuildBox()->isChecked() != mAnswer.rebuild) dialog->RebuildBox()->click();
      if (dialog->BenchmarkBox()->isChecked() != mAnswer.benchmark) dialog->BenchmarkBox()->click();
      (mAnswer.ok ? dialog->OkButton() : dialog->CancelButton())->click();
    }
  }

  Answer mAnswer;
  std::function<void(FirstAid&)> mSeen;
  QTimer mTimer;
  QElapsedTimer mClock;
};

TEST(FirstAid, OkWritesWhatTheTickedBoxesAskForAndCancelNothing) {
  struct Case {
    const char* name;
    Answer answer;
    bool storedRebuild;  // "rebuildIndexAtStartup" already set, by the rebuild command
    bool rebuild;        // "rebuildIndexAtStartup" afterwards
    bool benchmark;      // "Benchmark" = "yes" afterwards
  };
  const Case cases[] = {
      {"both", {true, true, true}, false, true, true},
      {"rebuild only", {true, false, true}, false, true, false},
      {"benchmark only", {false, true, true}, false, false, true},
      {"none", {false, false, true}, false, false, false},
      {"cancel with both ticked", {true, true, false}, false, false, false},
      {"an unticked box keeps a rebuild asked for before", {false, false, true}, true, true, false},
      {"cancel keeps it too", {false, false, false}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome home;
    Defaults defaults(AdminDefaultsPath());
    if (c.storedRebuild) defaults.Set("rebuildIndexAtStartup", true);
    bool modal = false;
    bool startedClear = false;
    FirstAidAnswerer answerer(c.answer, [&](FirstAid& dialog) {
      modal = dialog.windowModality() == Qt::ApplicationModal;
      startedClear = !dialog.RebuildBox()->isChecked() && !dialog.BenchmarkBox()->isChecked();
    });
    EXPECT_EQ(FirstAid::run(defaults), c.answer.ok);
    EXPECT_EQ(answerer.shown, 1);
    EXPECT_FALSE(answerer.timedOut);
    EXPECT_TRUE(modal);
    EXPECT_TRUE(startedClear);
    EXPECT_EQ(defaults.Contains("rebuildIndexAtStartup"), c.rebuild);
    EXPECT_EQ(defaults.Bool("rebuildIndexAtStartup"), c.rebuild);
    EXPECT_EQ(defaults.Contains("Benchmark"), c.benchmark);
    EXPECT_EQ(defaults.String("Benchmark"), c.benchmark ? "yes" : "");
  }
}

// Holds the modifiers at the platform, as a key held at launch; released at the end.
class HeldKeys {
 public:
  explicit HeldKeys(Qt::KeyboardModifiers modifiers) {
    if (modifiers == Qt::NoModifier) return;
    mWindow.show();
    QTest::keyPress(mWindow.windowHandle(), Qt::Key_Alt, modifiers);
  }
  ~HeldKeys() {
    if (mWindow.isVisible()) QTest::keyRelease(mWindow.windowHandle(), Qt::Key_Alt, {});
  }
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

 private:
  QWidget mWindow;
};

// Start-up in a private home without any daemon (the launch finds no program).
TEST(FirstAid, StartUpShowsItBeforeTheEngineWhenAskedAndTakesWhatItAsks) {
  struct Case {
    const char* name;
    QVariant stored;  // "ShowFirstAidOnStartup"; null: never set
    bool requested;   // --first-aid
    Qt::KeyboardModifiers held;
    Answer answer;
    bool shown;
    bool rebuild;  // what start-up passes to the launch of the local indexer
  };
  const Qt::KeyboardModifiers ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
  const Case cases[] = {
      {"nothing asks", QVariant(), false, {}, {true, false, true}, false, false},
      {"the default off", false, false, {}, {true, false, true}, false, false},
      {"Ctrl alone", QVariant(), false, Qt::ControlModifier, {true, false, true}, false, false},
      {"Alt alone", QVariant(), false, Qt::AltModifier, {true, false, true}, false, false},
      {"the default on, rebuild", true, false, {}, {true, false, true}, true, true},
      {"the default on, cancelled", true, false, {}, {true, true, false}, true, false},
      {"--first-aid, rebuild", QVariant(), true, {}, {true, false, true}, true, true},
      {"--first-aid with the default off", false, true, {}, {false, true, true}, true, false},
      {"Ctrl and Alt, rebuild", QVariant(), false, ctrlAlt, {true, true, true}, true, true},
      {"Ctrl, Alt and Shift",
       QVariant(),
       false,
       ctrlAlt | Qt::ShiftModifier,
       {false, false, true},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome home;
    ScriptedPresenter presenter;
    qputenv("KESTRUN_SERVER_STARTER",
            QByteArray::fromStdString(home.Root() + "/none/KSServerStarter"));
    Defaults defaults(AdminDefaultsPath());
    if (!c.stored.isNull()) defaults.Set("ShowFirstAidOnStartup", c.stored);
    SearchCenterController controller(defaults);
    controller.SetFirstAidRequested(c.requested);
    bool beforeEngine = false;
    bool removedBefore = false;
    FirstAidAnswerer answerer(c.answer, [&](FirstAid&) {
      beforeEngine = controller.SearchCenter() == nullptr && ShellServices::Shared() == nullptr &&
                     SettingsController::getSettings(false) == nullptr;
      removedBefore = !defaults.Contains("ShowFirstAidOnStartup");
    });
    {
      HeldKeys keys(c.held);
      controller.WillFinishLaunching();
    }
    EXPECT_EQ(answerer.shown, c.shown ? 1 : 0);
    EXPECT_FALSE(answerer.timedOut);
    if (c.shown) {
      EXPECT_TRUE(beforeEngine);
      EXPECT_TRUE(removedBefore);
    }
    // Removed whenever shown, kept as it was otherwise.
    EXPECT_EQ(defaults.Contains("ShowFirstAidOnStartup"), !c.shown && !c.stored.isNull());
    EXPECT_TRUE(controller.Initialized());
    EXPECT_NE(controller.SearchCenter(), nullptr);
    EXPECT_EQ(controller.RebuildIndexAtStartup(), c.rebuild);
    EXPECT_FALSE(defaults.Contains("rebuildIndexAtStartup"));
    EXPECT_EQ(defaults.Contains("Benchmark"), c.shown && c.answer.ok && c.answer.benchmark);
    controller.WillTerminate();
    qunsetenv("KESTRUN_SERVER_STARTER");
  }
}

}  // namespace
