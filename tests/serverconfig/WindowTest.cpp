// The window over the configuration: what a fresh installation opens with, and the enable
// rules as the operator meets them.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ServerConfigTestSupport.h"
#include "serverconfig/ServerConfigWindow.h"

namespace {

template <typename Widget>
Widget* Named(QWidget& window, const QString& text) {
  for (Widget* widget : window.findChildren<Widget*>()) {
    if (widget->text() == text) return widget;
  }
  ADD_FAILURE() << "no control " << text.toStdString();
  return nullptr;
}

}  // namespace

TEST_F(ServerConfigTest, TheWindowOpensAFreshInstallationWithItsLoginToGive) {
  WriteSettings("");
  ServerConfigWindow window(Places());
  window.Reload();
  QCheckBox* login = Named<QCheckBox>(window, "Create or update an administrator login");
  QCheckBox* automatic = Named<QCheckBox>(window, "Start Kestrun Server automatically");
  QCheckBox* atBoot = Named<QCheckBox>(window, "At boot, even when nobody logs in");
  QPushButton* apply = Named<QPushButton>(window, "Apply");
  QPushButton* start = Named<QPushButton>(window, "Start");
  ASSERT_TRUE(login && automatic && atBoot && apply && start);
  EXPECT_TRUE(login->isChecked());
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(automatic->isChecked()) << "launching is allowed by default";

  // Not starting automatically takes "at boot" off and disables it.
  atBoot->setChecked(true);
  automatic->setChecked(false);
  EXPECT_FALSE(atBoot->isChecked());
  EXPECT_FALSE(atBoot->isEnabled());
  EXPECT_EQ(window.Config().Controls().StartMode(), 0);

  // Revert goes back to what was read.
  Named<QPushButton>(window, "Revert")->click();
  EXPECT_TRUE(automatic->isChecked());
}

TEST_F(ServerConfigTest, TheStartModeHelpSaysWhenTheDaemonStartsForAUserAndForRoot) {
  struct Row {
    int mode;
    bool root;
    bool systemUnit;  // no user but root can change the daemon's program
    const char* says;
    const char* never;
  };
  const Row rows[] = {
      {0, false, false, "not started automatically", "logs in"},
      {1, false, false, "when tester logs in", "computer starts"},
      {2, false, false, "when the computer starts, as tester", "when tester logs in"},
      {0, true, true, "not started automatically", "logs in"},
      // Root's daemon registers its system unit at login as at boot.
      {1, true, true, "when the computer starts", "when tester logs in"},
      {2, true, true, "when the computer starts", "when tester logs in"},
      // Without a system unit, root's daemon starts at root's login whatever the mode.
      {1, true, false, "when tester logs in", "computer starts"},
      {2, true, false, "when tester logs in", "when the computer starts"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.mode << " root " << row.root << " " << row.systemUnit);
    const QString text = RunModeHelpText(row.mode, "tester", row.root, row.systemUnit);
    EXPECT_TRUE(text.contains(row.says)) << text.toStdString();
    EXPECT_FALSE(text.contains(row.never)) << text.toStdString();
  }

  // The object decides from its user and from where its daemon lies: a system program is
  // root's alone; a folder that everyone can write is not.
  const std::string open = mHome.Root() + "/open";
  std::filesystem::create_directories(open);
  chmod(open.c_str(), 0777);
  KsWriteFileAtomic(open + "/KSServerStarter", "#!/bin/sh\n", 0755);
  struct Case {
    uid_t uid;
    std::string daemon;
    const char* says;
  };
  const Case cases[] = {{0, "/bin/sh", "when the computer starts"},
                        {0, open + "/KSServerStarter", "when tester logs in"},
                        {4242, "/bin/sh", "when tester logs in"}};
  for (const Case& one : cases) {
    SCOPED_TRACE(testing::Message() << one.uid << " " << one.daemon);
    ServerConfigPlaces places = Places(one.uid);
    places.daemon = QString::fromStdString(one.daemon);
    ServerConfigWindow window(places);
    window.Reload();
    // Nothing registered and launching allowed: at login.
    ASSERT_EQ(window.Config().Controls().StartMode(), 1);
    const QString help = window.Config().RunModeHelp(1);
    EXPECT_TRUE(help.contains(one.says)) << help.toStdString();
    bool shown = false;
    for (QLabel* label : window.findChildren<QLabel*>()) shown = shown || label->text() == help;
    EXPECT_TRUE(shown) << "the window shows another help";
  }
}
