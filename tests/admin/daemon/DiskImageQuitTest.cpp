// A copy run from a disk image quits this user's daemon and its indexers with it; any other
// copy leaves the daemon running. The controller in this process, the real daemon it
// launches, and a mount table that puts this test program on a loop device or not.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>

#include <QCoreApplication>
#include <QFileInfo>

#include "AdminTestSupport.h"
#include "app/AppPaths.h"
#include "app/SearchCenterController.h"
#include "server/starter/StarterHome.h"
#include "support/ChildProcesses.h"
#include "support/WaitUntil.h"
#include "ui/Defaults.h"

namespace {

using admin_test::ScriptedPresenter;
using admin_test::SpinUntil;

int32_t DaemonPid(const StarterHome& home) {
  const std::regex pid("<StarterPID>([0-9]+)</StarterPID>");
  std::smatch match;
  const std::string text = KsFileExists(home.SettingsPath()) ? KsReadFile(home.SettingsPath()) : "";
  return std::regex_search(text, match, pid) ? std::stoi(match[1]) : 0;
}

TEST(AdminDiskImage, QuitEndsTheDaemonOnlyForACopyRunFromAnImage) {
  for (const bool onImage : {true, false}) {
    SCOPED_TRACE(onImage ? "on an image" : "on the root disk");
    StarterHome home;
    home.WriteSettings(
        "<StarterPortRangeFirst>0</StarterPortRangeFirst><StarterPortRangeLast>0"
        "</StarterPortRangeLast><DisableLaunchAtStartup>true</DisableLaunchAtStartup>");
    std::string table = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    if (onImage)
      table += "40 22 7:0 / " +
               QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath().toStdString() +
               " ro - iso9660 /dev/loop0 ro\n";
    const std::string mountInfo = home.Root() + "/mountinfo";
    KsWriteFileAtomic(mountInfo, table);
    qputenv("KESTRUN_SERVER_STARTER", KS_STARTER_PROGRAM);
    ScriptedPresenter presenter;
    presenter.Answer(1001);  // "Continue"
    Defaults defaults(AdminDefaultsPath());
    int32_t daemon = 0;
    {
      SearchCenterController controller(defaults, QString::fromStdString(mountInfo));
      ASSERT_EQ(controller.RunningFromDiskImage(), onImage);
      controller.WillFinishLaunching();
      ASSERT_TRUE(controller.Initialized());
      // Launched and logged in to with its key.
      EXPECT_TRUE(SpinUntil(
          [&] {
            daemon = DaemonPid(home);
            KSSourceInfos infos;
            KSGetSourceInfos(KSGetLocalStarter(controller.SearchCenter()), &infos);
            return daemon > 0 && infos.subState == kKSStateConnected;
          },
          kWaitSeconds));
      ASSERT_GT(daemon, 0);
      controller.WillTerminate();
    }
    qunsetenv("KESTRUN_SERVER_STARTER");
    // The engine started the daemon in this process: it is collected here once it ends.
    const bool ended = WaitUntil(
        [&] {
          return waitpid(daemon, nullptr, WNOHANG) == daemon || test_support::ProcessGone(daemon);
        },
        onImage ? kWaitSeconds : 1.0);
    EXPECT_EQ(ended, onImage);
    if (onImage) {
      // Its indexers with it: nothing of its process group is left.
      EXPECT_TRUE(WaitUntil([&] { return kill(-daemon, 0) != 0; }, kWaitSeconds));
    }
    // Whatever is left of the daemon's session goes with the test.
    kill(-daemon, SIGKILL);
    if (!ended) waitpid(daemon, nullptr, 0);
  }
}

}  // namespace
