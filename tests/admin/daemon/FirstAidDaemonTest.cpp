// kestrun-search-admin started for troubleshooting, run as a user runs it: start-up waits
// in the dialog before the engine exists, and SIGTERM still ends the application there.
#include <signal.h>

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "app/AppPaths.h"
#include "support/PrivateHome.h"
#include "support/WaitUntil.h"
#include "ui/Defaults.h"

namespace {

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(AdminFirstAid, StartUpWaitsInTheDialogBeforeTheEngineAndSigtermEndsIt) {
  struct Case {
    const char* name;
    QStringList arguments;
    bool stored;  // "ShowFirstAidOnStartup"
  };
  const Case cases[] = {
      {"the default", {}, true},
      {"--first-aid, the default off", {"--first-aid"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome home;
    const QString root = QString::fromStdString(home.Root());
    const QString defaultsPath = AdminDefaultsPath();
    {
      Defaults defaults(defaultsPath);
      defaults.Set("ShowFirstAidOnStartup", c.stored);
    }
    ASSERT_TRUE(ReadAll(defaultsPath).contains("ShowFirstAidOnStartup"));
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_STATE_HOME", root + "/state");
    // No daemon is launched: the dialog comes before any.
    environment.insert("KESTRUN_SERVER_STARTER", root + "/none/KSServerStarter");
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(KS_ADMIN_APP_PROGRAM, c.arguments);
    ASSERT_TRUE(app.waitForStarted(10000));
    // Removed when the dialog is shown, and written out while it waits.
    EXPECT_TRUE(
        WaitUntil([&] { return !ReadAll(defaultsPath).contains("ShowFirstAidOnStartup"); }, 10.0));
    const QString log = root + "/state/Kestrun/Kestrun Admin.log";
    EXPECT_FALSE(app.waitForFinished(500));
    // The engine, which logs the start, does not exist yet.
    EXPECT_FALSE(QFile::exists(log));

    kill(static_cast<pid_t>(app.processId()), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(10000)) << app.readAll().toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    // The quit is the ordinary one: start-up finished, then the engine was released.
    const QByteArray text = ReadAll(log);
    EXPECT_TRUE(text.contains(" starts\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("Kestrun Search Admin quits")) << text.toStdString();
    if (app.state() != QProcess::NotRunning) {
      app.kill();
      app.waitForFinished(5000);
    }
  }
}

}  // namespace
