/*
 * These tests check the alert runners against a scripted presenter that answers at once and
 * records what it was shown, and the Defaults store where silenced alerts are kept. An answer is
 * queued first, then the runner is called; its result and the number of alerts shown together tell
 * whether the presenter or a stored code answered.
 */
#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "support/Sandbox.h"
#include "ui/Defaults.h"

namespace {

using admin_test::ScriptedPresenter;

// Each test gets its own folder, defaults file and presenter, so no silenced alert carries over.
// The order of the members matters: defaults needs the folder's path, and is destroyed before the
// folder.
class AlertsTest : public ::testing::Test {
 protected:
  AlertsTest() : defaults(QString::fromStdString(folder / "alerts.conf")) {
    Defaults::SetShared(&defaults);
  }
  ~AlertsTest() override { Defaults::SetShared(nullptr); }

  // The value -1 for only means no filter: whichever button was chosen may be stored.
  int64_t Ignorable(const QString& title, int64_t only = -1, const QString& signature = {}) {
    return RunIgnorableAlertPanel(title, "details", "OK", "Other", {}, "Do not show again", only,
                                  signature);
  }

  ScopedTempDir folder;
  Defaults defaults;
  ScriptedPresenter presenter;
};

TEST_F(AlertsTest, RunnersAnswerWithTheirCodes) {
  struct Case {
    int64_t chosen;
    int modern;
    int64_t plain;
  };
  // Each call uses up one answer, so the same code is queued twice. The modern runner turns 1000,
  // 1001 and 1002 into 1, 0 and -1, while the plain one passes them on. Three cases with two calls
  // make the six alerts counted below.
  for (const Case c : {Case{1000, 1, 1000}, Case{1001, 0, 1001}, Case{1002, -1, 1002}}) {
    presenter.Answer(c.chosen);
    EXPECT_EQ(ModernRunAlertPanel("t", "m", "A", "B", "C"), c.modern);
    presenter.Answer(c.chosen);
    EXPECT_EQ(RunAlertPanel("t", "m", "A", "B", "C"), c.plain);
  }
  ASSERT_EQ(presenter.shown.size(), 6u);
  EXPECT_EQ(presenter.shown[0].buttons, (QStringList{"A", "B", "C"}));
  // A third button only after a second.
  ModernRunAlertPanel("t", "m", "A", {}, "C");
  EXPECT_EQ(presenter.shown.back().buttons, QStringList{"A"});
  EXPECT_EQ(presenter.shown.back().destructiveButton, -1);
}

TEST_F(AlertsTest, CriticalAlertMarksItsDefaultAndGivesReturnAsAsked) {
  struct Case {
    int keyButton;
    int returnButton;
  };
  // returnButton is a position among the buttons: key 1 gives 0, key 0 gives 1 and key -1 gives 2.
  // The unknown key 7 falls back to the default button, 0.
  for (const Case c : {Case{1, 0}, Case{0, 1}, Case{-1, 2}, Case{7, 0}}) {
    presenter.Answer(1001);
    EXPECT_EQ(RunCriticalAlertPanel("t", "m", "Force", "Cancel", "Other", c.keyButton), 0);
    EXPECT_EQ(presenter.shown.back().style, Alert::Style::Critical);
    EXPECT_EQ(presenter.shown.back().destructiveButton, 0);
    EXPECT_EQ(presenter.shown.back().returnButton, c.returnButton) << c.keyButton;
  }
  // The next alert is not destructive.
  ModernRunAlertPanel("t", "m", "OK");
  EXPECT_EQ(presenter.shown.back().destructiveButton, -1);
}

TEST_F(AlertsTest, SilencedAlertAnswersItsStoredCodeWithoutShowing) {
  presenter.Answer(1001, true);
  EXPECT_EQ(Ignorable("Silenced"), 1001);
  EXPECT_EQ(presenter.shown.size(), 1u);
  EXPECT_TRUE(presenter.shown[0].showsSuppression);
  EXPECT_EQ(presenter.shown[0].suppressionTitle, "Do not show again");
  // Also when its buttons have changed since.
  EXPECT_EQ(RunIgnorableAlertPanel("Silenced", "details", "Yes", "No", "Maybe", {}), 1001);
  // Still one alert, so the second answer came from the store; the button texts are no part of the
  // key.
  EXPECT_EQ(presenter.shown.size(), 1u);
  EXPECT_EQ(defaults.Dictionary("ignoreAlertsDict").value("Silenced | details").toLongLong(), 1001);
  // Kept in the file: a new Defaults on it sees the choice.
  defaults.Sync();
  Defaults again(defaults.Path());
  EXPECT_TRUE(again.Dictionary("ignoreAlertsDict").contains("Silenced | details"));
}

TEST_F(AlertsTest, FilterKeepsOnlyTheChosenButton) {
  presenter.Answer(1000, true);
  // The box was ticked, but 1000 is not the permitted 1001, so the choice is not stored.
  EXPECT_EQ(Ignorable("Filtered", 1001), 1000);
  presenter.Answer(1000, false);
  EXPECT_EQ(Ignorable("Filtered", 1001), 1000);  // shown again: nothing was stored
  presenter.Answer(1001, true);
  EXPECT_EQ(Ignorable("Filtered", 1001), 1001);
  // Nothing is queued here. The stored 1001 answers, and the count stays at three.
  EXPECT_EQ(Ignorable("Filtered", 1001), 1001);
  EXPECT_EQ(presenter.shown.size(), 3u);
}

TEST_F(AlertsTest, SignaturesSilenceSeparately) {
  presenter.Answer(1001, true);
  EXPECT_EQ(Ignorable("Same", -1, "first"), 1001);
  presenter.Answer(1000, false);
  EXPECT_EQ(Ignorable("Same", -1, "second"), 1000);  // not silenced by the first
  EXPECT_EQ(presenter.shown.size(), 2u);
  // Without signatures, the same title and details share one key.
  presenter.Answer(1000, true);
  Ignorable("Shared");
  // An unanswered alert would also give 1000, so only the count of three proves that this one was
  // not shown.
  EXPECT_EQ(Ignorable("Shared"), 1000);
  EXPECT_EQ(presenter.shown.size(), 3u);
}

TEST(Defaults, RegisteredValuesUntilTheUserSetsOne) {
  ScopedTempDir folder;
  Defaults defaults(QString::fromStdString(folder / "d.conf"));
  defaults.Register({{"Number", 3}, {"List", QStringList{"a", "b"}}});
  EXPECT_EQ(defaults.Int("Number"), 3);
  // Contains looks only at values that were set; a registered one does not count.
  EXPECT_FALSE(defaults.Contains("Number"));
  defaults.Set("Number", 0);
  EXPECT_EQ(defaults.Int("Number"), 0);  // a set value wins, even a false one
  EXPECT_EQ(defaults.List("List"), (QStringList{"a", "b"}));
  // The key has the " | " form of the silenced alerts' keys and must survive the trip through the
  // file.
  defaults.Set("Map", QVariantMap{{"k | v", 1002}});
  defaults.Remove("Number");
  EXPECT_EQ(defaults.Int("Number"), 3);
  defaults.Sync();
  Defaults again(defaults.Path());
  EXPECT_EQ(again.Dictionary("Map").value("k | v").toInt(), 1002);
  EXPECT_FALSE(again.Contains("Number"));
}

}  // namespace
