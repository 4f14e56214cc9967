// The window over the configuration: what a fresh installation opens with, and the enable
// rules as the operator meets them.
#include <QCheckBox>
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
