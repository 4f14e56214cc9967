// SingleInstance: one application per user session. The first start listens on a local
// socket in the private runtime folder ($XDG_RUNTIME_DIR, owner only); a later start hands
// what it was given (index packages, folders to update) to the first over that socket and
// ends. A socket left by an application that crashed answers no one: the next start
// removes it and listens itself.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The socket's path in the runtime folder.
  static QString SocketPath();

  // A later start: hands the request to the running application; false when none answers
  // (this start is then the first).
  static bool HandOver(const QStringList& files, const QStringList& updateFolders,
                       const QString& socket = SocketPath());

  explicit SingleInstance(QObject* parent = nullptr);
  // The first start: listens for later ones; false when the socket cannot be made.
  bool Listen(const QString& socket = SocketPath());

 signals:
  // What a later start handed over.
  void Received(const QStringList& files, const QStringList& updateFolders);

 private:
  void OnConnection();

  QLocalServer* mServer;
};
