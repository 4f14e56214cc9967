#include <QWidget>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "app/AppPaths.h"
#include "app/SearchCenterController.h"
#include "settings/SettingsController.h"
#include "support/PrivateHome.h"

namespace {

using admin_test::ScriptedPresenter;

struct TabsCase {
  QVariant stored;  // null: never set
  int tabs;
  bool reverse;
};

// The start-up against user defaults as a former run left them, in a private home without
// any daemon.
TEST(StartUp, DefaultsAreRegisteredUpgradedAndTheRebuildFlagTaken) {
  const TabsCase cases[] = {
      {QVariant(), 3, false}, {0, 0, false}, {1, 0, true}, {2, 2, false}, {3, 3, false}};
  for (const TabsCase& c : cases) {
    SCOPED_TRACE(c.stored.toString().toStdString());
    PrivateHome home;
    ScriptedPresenter presenter;
    // No daemon is started here: the launch at start-up finds no program.
    qputenv("KESTRUN_SERVER_STARTER",
            QByteArray::fromStdString(home.Root() + "/none/KSServerStarter"));
    Defaults defaults(AdminDefaultsPath());
    if (!c.stored.isNull()) defaults.Set("OpenDocumentsInTabs", c.stored);
    defaults.Set("rebuildIndexAtStartup", true);
    {
      SearchCenterController controller(defaults);
      EXPECT_EQ(SearchCenterController::sharedInstance(), &controller);
      controller.WillFinishLaunching();
      EXPECT_TRUE(controller.Initialized());
      EXPECT_EQ(defaults.Int("OpenDocumentsInTabs"), c.tabs);
      EXPECT_EQ(defaults.Bool("OpenDocumentsInTabsReverseOnControlKey"), c.reverse);
      // Taken out, and kept for the launch of the local indexer.
      EXPECT_FALSE(defaults.Contains("rebuildIndexAtStartup"));
      EXPECT_TRUE(controller.RebuildIndexAtStartup());
      EXPECT_FALSE(controller.shouldHaveLocalIndexer());
      EXPECT_EQ(defaults.Int("ResultListSpace"), 3);
      EXPECT_TRUE(defaults.Bool("LaunchLocalIndexer"));
      EXPECT_DOUBLE_EQ(defaults.Double("AutocompleteDistanceRankFactor"), 100.0);
      EXPECT_TRUE(defaults.Bool("ProposeFixingTypos"));
      // The engine is shared with the windows, and the settings window is open.
      EXPECT_EQ(ShellServices::Shared(), &controller);
      ASSERT_NE(controller.SearchCenter(), nullptr);
      SettingsController* settings = SettingsController::getSettings(false);
      ASSERT_NE(settings, nullptr);
      EXPECT_TRUE(settings->Window()->isVisible());
      // The local server is listed even while it cannot be reached.
      ASSERT_FALSE(settings->Rows().empty());
      EXPECT_TRUE(settings->Rows()[0].second.startsWith("This Computer\t"));
      controller.WillTerminate();
      EXPECT_EQ(controller.SearchCenter(), nullptr);
      EXPECT_EQ(ShellServices::Shared(), nullptr);
      EXPECT_EQ(SettingsController::getSettings(false), nullptr);
    }
    EXPECT_EQ(SearchCenterController::sharedInstance(), nullptr);
    // A second start finds nothing to rebuild.
    SearchCenterController again(defaults);
    again.WillFinishLaunching();
    EXPECT_FALSE(again.RebuildIndexAtStartup());
    again.WillTerminate();
    qunsetenv("KESTRUN_SERVER_STARTER");
  }
}

}  // namespace
