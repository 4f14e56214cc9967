// The controller's index commands against the real daemon: this user's index updated, its
// two progress requests answered through the pump, the second clearing a full disk.
#include "AdminTestSupport.h"
#include "app/IdlePump.h"
#include "app/IndexCommands.h"
#include "client/daemon/DaemonFixture.h"
#include "ui/ShellServices.h"

#include <QTemporaryDir>

namespace {

using admin_test::ScriptedPresenter;
using admin_test::SpinUntil;
using engine_test::Describe;

using AdminIndexCommands = engine_test::ClientEngineDaemon;

TEST_F(AdminIndexCommands, UpdateOfThisUsersIndexIsFollowedByTwoProgressAnswers) {
  ScriptedPresenter presenter;
  QTemporaryDir dir;
  Defaults defaults(dir.path() + "/admin.conf");
  admin_test::TestShell shell{true};
  KSSourceRef local = KSGetLocalStarter(shell.center);
  KSSetSourceLogin(local, engine_test::kAdmin, engine_test::kPassword, "", false);
  KSConnectSource(local, true, false);
  ASSERT_TRUE(SpinUntil(
      [&] {
        KSCollectionRef collection = KSGetUniqueCollection(shell.center);
        if (!collection) return false;
        for (int32_t i = 0; i < KSCountSources(shell.center); ++i) {
          const KSSourceInfos infos = Describe(KSGetSourceAt(shell.center, i));
          if (infos.collection == collection) return infos.runningState == kKSStateConnected;
        }
        return false;
      },
      30));

  IndexCommands commands(shell.collections, defaults);
  commands.indexerDiskFull(true);
  ASSERT_EQ(presenter.shown.size(), 1U);
  commands.updateIndex();
  // The answer to the second request clears the full disk; both answers were successes.
  ASSERT_TRUE(SpinUntil([&] { return !commands.DiskFull(); }, 30));
  EXPECT_EQ(shell.collections.Count(), 0U);
  EXPECT_EQ(presenter.shown.size(), 1U);
  EXPECT_TRUE(shell.reports.empty());

  // Every running index is asked; an abort is possible only while one updates.
  commands.updateRunningIndices();
  SpinUntil([&] { return commands.CanAbort(); }, 5);
  commands.abortUpdateRunningIndices();
  EXPECT_TRUE(SpinUntil([&] { return !commands.CanAbort(); }, 30));
  EXPECT_EQ(presenter.shown.size(), 1U);
}

}  // namespace
