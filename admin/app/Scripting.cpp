#include "app/Scripting.h"

#include <cstdio>

#include <QDir>
#include <QUrl>

std::optional<QString> ScriptedFolderPath(const QString& argument) {
  QString path;
  if (argument.startsWith('/')) {
    path = argument;
  } else {
    const QUrl url(argument, QUrl::StrictMode);
    // Another machine's file URL names nothing here.
    if (!url.isValid() || url.scheme() != "file" ||
        !(url.host().isEmpty() || url.host() == "localhost"))
      return std::nullopt;
    path = url.path(QUrl::FullyDecoded);
    if (!path.startsWith('/')) return std::nullopt;
  }
  // Which index holds a path is decided on its text: "/indexed/../elsewhere" must not pass
  // for a folder of "/indexed".
  return QDir::cleanPath(path);
}

Scripting::Scripting(IndexCommands& commands, KSSearchCenterRef center, const QDBusConnection& bus,
                     QObject* parent)
    : QObject(parent), mCommands(commands), mCenter(center), mBus(bus) {
  if (!mBus.isConnected()) {
    Log("No session bus: the scripting commands (UpdateAll, UpdateFolder) are not offered");
    return;
  }
  // The object first, so that whoever sees the name appear finds it.
  if (!mBus.registerObject(kScriptingPath, this, QDBusConnection::ExportScriptableSlots)) {
    Log(QString("The scripting object %1 could not be put on the session bus: %2")
            .arg(kScriptingPath, mBus.lastError().message()));
    return;
  }
  if (!mBus.registerService(kScriptingService)) {
    Log(QString("The session bus name %1 is taken: the scripting commands are not offered (%2)")
            .arg(kScriptingService, mBus.lastError().message()));
    mBus.unregisterObject(kScriptingPath);
    return;
  }
  mRegistered = true;
}

Scripting::~Scripting() {
  if (!mRegistered) return;
  mBus.unregisterService(kScriptingService);
  mBus.unregisterObject(kScriptingPath);
}

void Scripting::UpdateAll() { mCommands.updateRunningIndices(); }

void Scripting::UpdateFolder(const QString& path) {
  const std::optional<QString> folder = ScriptedFolderPath(path);
  if (!folder) {
    if (calledFromDBus())
      sendErrorReply(kScriptingBadParameterError,
                     QString("Error %1: \"%2\" is neither an absolute path nor a file URL")
                         .arg(kScriptingBadParameterNumber)
                         .arg(path));
    return;
  }
  // Whether an index covers the folder is not the script's concern: no answer is given.
  KSUpdatePathForRelevantCollections(mCenter, nullptr, folder->toUtf8().constData());
}

void Scripting::Log(const QString& text) {
  if (mCenter)
    KSTimedLog(mCenter, text.toUtf8().constData());
  else
    std::fprintf(stderr, "kestrun-search-admin: %s\n", text.toUtf8().constData());
}
