/*
 * Launches the user's daemon and adds opened index packages to its settings. LocalStarter wires
 * the launch callback to its own Launch, so a rebuild answer comes back here as a second launch of
 * the same program.
 */
#include "app/LocalStarter.h"

#include <QCoreApplication>
#include <QFileInfo>

LocalStarter::LocalStarter(KSSearchCenterRef center, std::function<void()> quit)
    : mCenter(center), mProgram(DefaultProgram()) {
  LaunchNotifications::Actions actions;
  // Both actions capture this, so the object must stay at its address; a moved LocalStarter would
  // leave them pointing at the old one.
  actions.launchIndexer = [this](bool rebuild) { Launch(rebuild); };
  actions.abortIndexerAndQuit = [this, quit = std::move(quit)] {
    KSAbortLocalFilesystemIndexer(mCenter);
    if (quit) quit();
  };
  mNotifications = std::make_unique<LaunchNotifications>(std::move(actions));
}

QString LocalStarter::DefaultProgram() {
  // For tests and diagnosis: another daemon program.
  QString chosen = qEnvironmentVariable("KESTRUN_SERVER_STARTER");
  // The chosen path is returned unchecked, so a wrong one shows up only when the launch fails.
  if (!chosen.isEmpty()) return chosen;
  QString beside = QCoreApplication::applicationDirPath() + "/KSServerStarter";
  if (QFileInfo(beside).isExecutable()) return beside;
#ifdef KS_ADMIN_BUILT_STARTER
  return QString::fromUtf8(KS_ADMIN_BUILT_STARTER);
#else
  return beside;
#endif
}

void LocalStarter::Launch(bool rebuild) {
  ++mLaunches;
  KSLaunchLocalStarter(mCenter, QFile::encodeName(mProgram).constData(), rebuild,
                       &LaunchNotifications::Notification, mNotifications.get());
}

int AddIndexPackagesToLocalServer(KSSearchCenterRef center, const QStringList& paths) {
  int added = 0;
  for (const QString& path : paths) {
    const QFileInfo file(path);
    // Only the extension exactly as the packages are made.
    if (file.suffix() != "ksindex") continue;
    // The server is looked up again for each package, and the 5 second limit applies each time:
    // three packages can wait about 15 seconds in all.
    KSSourceRef local = center ? KSGetLocalStarter(center) : nullptr;
    if (!local) continue;
    KSSourceInfos infos;
    KSGetSourceInfos(local, &infos);
    KSServerSettingsRef server = infos.serverSettings;
    if (!server || !KSGetServerSettingsWithTimeout(server, 5.0)) continue;
    // Only the last extension is cut from the name: "my.docs.ksindex" becomes the index "my.docs".
    KSServerSettingsNewCollection(server, file.completeBaseName().toUtf8().constData(),
                                  QFile::encodeName(file.absoluteFilePath()).constData());
    // The save's result is not waited for: the settings window shows the new index when
    // the server lists it.
    KSSaveServerSettings(server);
    // Counts packages whose save was requested, not saves that the server confirmed.
    ++added;
  }
  return added;
}
