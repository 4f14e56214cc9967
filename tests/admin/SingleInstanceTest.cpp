// One application per session: what a later start hands over, a socket left by a crash, and
// what is not a request.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <QFile>
#include <QLocalSocket>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "app/SingleInstance.h"
#include "support/PrivateHome.h"

namespace {

using admin_test::Spin;
using admin_test::SpinUntil;

struct Received {
  int count = 0;
  QStringList files;
  QStringList folders;
};

void Record(SingleInstance& instance, Received& received) {
  QObject::connect(&instance, &SingleInstance::Received,
                   [&received](const QStringList& files, const QStringList& folders) {
                     ++received.count;
                     received.files = files;
                     received.folders = folders;
                   });
}

TEST(SingleInstance, LaterStartHandsOverWhatItWasGiven) {
  PrivateHome home;
  const QString socket = SingleInstance::SocketPath();
  EXPECT_TRUE(socket.startsWith(QString::fromStdString(home.RuntimeDir()) + "/"))
      << socket.toStdString();
  // Nobody listens yet: this start is the first.
  EXPECT_FALSE(SingleInstance::HandOver({"/a.ksindex"}, {}));

  SingleInstance first;
  ASSERT_TRUE(first.Listen());
  Received received;
  Record(first, received);
  const QStringList files{"/data/Mail.ksindex", "/data/with\nnewline and “quotes”.ksindex"};
  const QStringList folders{"/srv/share"};
  // The later start blocks on its socket, as a process of its own would.
  auto handed =
      std::async(std::launch::async, [&] { return SingleInstance::HandOver(files, folders); });
  ASSERT_TRUE(SpinUntil([&] { return received.count > 0; }));
  EXPECT_TRUE(SpinUntil(
      [&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(handed.get());
  EXPECT_EQ(received.count, 1);
  EXPECT_EQ(received.files, files);
  EXPECT_EQ(received.folders, folders);
}

TEST(SingleInstance, SocketLeftByACrashIsTakenOver) {
  PrivateHome home;
  const QByteArray path = QFile::encodeName(SingleInstance::SocketPath());
  // A bound socket whose owner is gone: the file stays, nobody answers.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  EXPECT_FALSE(SingleInstance::HandOver({}, {}));

  SingleInstance first;
  ASSERT_TRUE(first.Listen());
  Received received;
  Record(first, received);
  auto handed = std::async(std::launch::async, [] { return SingleInstance::HandOver({}, {}); });
  EXPECT_TRUE(SpinUntil([&] { return received.count > 0; }));
  EXPECT_TRUE(SpinUntil(
      [&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(handed.get());
}

TEST(SingleInstance, WhatIsNotARequestIsDropped) {
  PrivateHome home;
  SingleInstance first;
  ASSERT_TRUE(first.Listen());
  Received received;
  Record(first, received);
  const QByteArray garbage[] = {
      QByteArray("GET / HTTP/1.0\r\n\r\n"),
      QByteArray::fromHex("4b534131ffffffff"),  // our word, then a list that never comes
      QByteArray::fromHex("4b5341317fffffff"),  // a list of two billion paths
  };
  for (const QByteArray& bytes : garbage) {
    QLocalSocket connection;
    connection.connectToServer(SingleInstance::SocketPath());
    ASSERT_TRUE(connection.waitForConnected(3000));
    connection.write(bytes);
    connection.flush();
    Spin(0.3);
  }
  EXPECT_EQ(received.count, 0);
}

}  // namespace
