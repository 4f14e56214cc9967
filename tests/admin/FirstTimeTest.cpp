// The first-run assistant in this application: the controller wants no local indexer, so
// the assistant shows nothing and writes nothing, forced or not, even on a first start.
#include <QApplication>
#include <QFile>
#include <QSet>
#include <QWidget>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "app/AppPaths.h"
#include "app/FirstTime.h"
#include "app/SearchCenterController.h"
#include "support/PrivateHome.h"

namespace {

using admin_test::ScriptedPresenter;
using admin_test::Spin;
using admin_test::SpinUntil;

QSet<QWidget*> VisibleWindows() {
  QSet<QWidget*> windows;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->isVisible()) windows.insert(widget);
  return windows;
}

QByteArray StoredDefaults(Defaults& defaults) {
  defaults.Sync();
  QFile file(defaults.Path());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Start-up in a private home without any daemon (the launch finds no program, which is the
// one alert start-up shows here); the deferred step of start-up runs the assistant once, unforced,
// then the test runs it.
TEST(FirstTime, WithoutALocalIndexerNothingIsShownOrWrittenForcedOrNot) {
  struct Case {
    const char* name;
    QVariant ranBefore;  // "FirstTimeAssistantRun"; null: never set
    bool force;
  };
  const Case cases[] = {
      {"first start", QVariant(), false},
      {"first start, forced", QVariant(), true},
      {"not run before", false, false},
      {"run before, forced", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome home;
    ScriptedPresenter presenter;
    qputenv("KESTRUN_SERVER_STARTER",
            QByteArray::fromStdString(home.Root() + "/none/KSServerStarter"));
    Defaults defaults(AdminDefaultsPath());
    if (!c.ranBefore.isNull()) defaults.Set("FirstTimeAssistantRun", c.ranBefore);
    SearchCenterController controller(defaults);
    controller.WillFinishLaunching();
    const QSet<QWidget*> windows = VisibleWindows();
    const QByteArray stored = StoredDefaults(defaults);
    // The deferred step, and the launch failure told.
    ASSERT_TRUE(SpinUntil([&] { return !presenter.shown.empty(); }));
    Spin(0.2);
    const size_t alerts = presenter.shown.size();
    FirstTime(controller).runFirstTime(c.force);
    EXPECT_FALSE(controller.shouldHaveLocalIndexer());
    EXPECT_EQ(VisibleWindows(), windows);
    EXPECT_EQ(presenter.shown.size(), alerts);
    EXPECT_EQ(StoredDefaults(defaults), stored);
    EXPECT_EQ(defaults.Contains("FirstTimeAssistantRun"), !c.ranBefore.isNull());
    EXPECT_FALSE(defaults.Contains("Kestrun3Flag"));
    EXPECT_FALSE(defaults.Contains("Kestrun3.2Flag"));
    controller.WillTerminate();
    qunsetenv("KESTRUN_SERVER_STARTER");
  }
}

}  // namespace
