#include "app/SingleInstance.h"

#include <QDataStream>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include "app/AppPaths.h"

namespace {

// Tells our request from whatever else might write to the socket.
constexpr quint32 kRequestMagic = 0x4b534131;  // "KSA1"
constexpr int kHandOverMilliseconds = 3000;
constexpr qint64 kMaxRequestBytes = 1 << 20;
// No request of ours lists more paths: each takes at least its 4-byte length.
constexpr quint32 kMaxRequestEntries = kMaxRequestBytes / 4;

// Reads a list as QDataStream writes one (its count, then the strings). A count no request
// of ours can have marks the stream corrupt before anything is reserved for it: the
// stream's own list reader reserves the count it reads, gigabytes for a stray text.
void ReadList(QDataStream& in, QStringList& list) {
  quint32 count = 0;
  in >> count;
  if (in.status() != QDataStream::Ok) return;
  if (count > kMaxRequestEntries) {
    in.setStatus(QDataStream::ReadCorruptData);
    return;
  }
  for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
    QString entry;
    in >> entry;
    list.append(entry);
  }
}

}  // namespace

QString SingleInstance::SocketPath() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/" +
         kAdminApplicationId + ".socket";
}

bool SingleInstance::HandOver(const QStringList& files, const QStringList& updateFolders,
                              const QString& socket) {
  QLocalSocket connection;
  connection.connectToServer(socket);
  if (!connection.waitForConnected(kHandOverMilliseconds)) return false;
  QByteArray request;
  {
    QDataStream out(&request, QIODevice::WriteOnly);
    out << kRequestMagic << files << updateFolders;
  }
  connection.write(request);
  if (!connection.waitForBytesWritten(kHandOverMilliseconds)) return false;
  // The first application closes the connection once it has read the whole request.
  if (connection.state() == QLocalSocket::ConnectedState)
    connection.waitForDisconnected(kHandOverMilliseconds);
  return true;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent), mServer(new QLocalServer(this)) {
  mServer->setSocketOptions(QLocalServer::UserAccessOption);
  connect(mServer, &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
}

bool SingleInstance::Listen(const QString& socket) {
  if (mServer->listen(socket)) return true;
  // Nobody answered on it (else this start would have handed over): a stale socket.
  if (mServer->serverError() == QAbstractSocket::AddressInUseError) {
    QLocalServer::removeServer(socket);
    return mServer->listen(socket);
  }
  return false;
}

void SingleInstance::OnConnection() {
  while (QLocalSocket* connection = mServer->nextPendingConnection()) {
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
      QDataStream in(connection);
      in.startTransaction();
      quint32 magic = 0;
      QStringList files;
      QStringList updateFolders;
      in >> magic;
      if (in.status() == QDataStream::Ok && magic != kRequestMagic) {
        in.abortTransaction();
        connection->abort();
        return;
      }
      ReadList(in, files);
      ReadList(in, updateFolders);
      const bool incomplete = in.status() == QDataStream::ReadPastEnd;
      if (!in.commitTransaction()) {
        // Wait for the rest of a request; garbage, or more than a request ever holds, is
        // dropped with its connection.
        if (!incomplete || connection->bytesAvailable() > kMaxRequestBytes) connection->abort();
        return;
      }
      connection->disconnectFromServer();
      if (magic == kRequestMagic) emit Received(files, updateFolders);
    });
  }
}
