// Scripting: the application's commands for scripts, on this user's session bus. When a
// session bus exists the application owns the name com.velmordev.KestrunSearchAdmin and
// offers the object /com/velmordev/KestrunSearchAdmin with the interface of the same name:
//   UpdateAll()          every running index updates (the controller's index command)
//   UpdateFolder(s path) the indexes whose enabled locations hold the folder update it alone;
//                        path is an absolute path or a file:// URL. Anything else is
//                        answered with the error com.velmordev.KestrunSearchAdmin.Error.
//                        BadParameter, whose text carries -10001, the number scripts know.
// Without a session bus (or when the name is taken) nothing is offered and the engine log
// says so in one line. The system bus is never used: these commands are this user's.
//
// Made by the controller once the engine handle exists, destroyed before it is released.
#pragma once

#include <optional>

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

#include "app/IndexCommands.h"
#include "client/engine/KSClientEngine.h"

inline constexpr char kScriptingService[] = "com.velmordev.KestrunSearchAdmin";
inline constexpr char kScriptingPath[] = "/com/velmordev/KestrunSearchAdmin";
inline constexpr char kScriptingInterface[] = "com.velmordev.KestrunSearchAdmin";
inline constexpr char kScriptingBadParameterError[] =
    "com.velmordev.KestrunSearchAdmin.Error.BadParameter";
// The script error number of a parameter that is neither a path nor a file URL.
inline constexpr int kScriptingBadParameterNumber = -10001;

// The folder an UpdateFolder argument names: an absolute path, or the path of a file:// URL
// (percent escapes decoded, on this machine only), with "." and ".." resolved and no
// trailing "/"; nothing for anything else.
std::optional<QString> ScriptedFolderPath(const QString& argument);

class Scripting : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.velmordev.KestrunSearchAdmin")

 public:
  // commands and center outlive the object. bus: the session bus; tests give their own.
  Scripting(IndexCommands& commands, KSSearchCenterRef center,
            const QDBusConnection& bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~Scripting() override;
  Scripting(const Scripting&) = delete;
  Scripting& operator=(const Scripting&) = delete;

  // Whether the name and the object are on the bus.
  bool Registered() const { return mRegistered; }

 public slots:
  Q_SCRIPTABLE void UpdateAll();
  Q_SCRIPTABLE void UpdateFolder(const QString& path);

 private:
  void Log(const QString& text);

  IndexCommands& mCommands;
  KSSearchCenterRef mCenter;
  QDBusConnection mBus;
  bool mRegistered = false;
};
