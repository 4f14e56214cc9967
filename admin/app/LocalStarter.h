// LocalStarter: this user's daemon, started by the application. The engine launches the
// daemon with a fresh local login key (or connects to the one that runs, with the key it
// keeps), so the local server needs no password; a failed launch reaches the user through
// LaunchNotifications, whose rebuild answer launches again with the rebuild flag and whose
// other answers stop what was half started and quit.
//
// Index packages the user opens (".ksindex" files) are added to the local server's settings
// here too: it is the server they belong to.
//
// The engine cannot unregister the launch callback: the object must outlive the engine
// handle.
#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

#include "app/LaunchNotifications.h"
#include "client/engine/KSClientEngine.h"

class LocalStarter {
 public:
  // quit: how the application ends after a launch failure the user read.
  LocalStarter(KSSearchCenterRef center, std::function<void()> quit);

  // The daemon program: $KESTRUN_SERVER_STARTER when set, else the one beside this program
  // when there is one (the installed layout), else the one of the build that made it.
  static QString DefaultProgram();
  void SetProgram(const QString& program) { mProgram = program; }

  void Launch(bool rebuild);
  int Launches() const { return mLaunches; }

 private:
  KSSearchCenterRef mCenter;
  QString mProgram;
  int mLaunches = 0;
  std::unique_ptr<LaunchNotifications> mNotifications;
};

// Adds each ".ksindex" path (the extension as written, in that case) to the local server's
// settings, named after the file, and saves them; other paths are passed over. A package
// is skipped when the server's settings do not come within 5 s. Paths added: their count.
int AddIndexPackagesToLocalServer(KSSearchCenterRef center, const QStringList& paths);
