// Revealing a folder: the desktop's file manager asked over the session bus to show it,
// else its enclosing folder opened with xdg-open. The bus cases run on a private bus
// (dbus-run-session, KS_TEST_PRIVATE_BUS set) where nothing starts on demand, with a
// stand-in file manager that records what it is asked to show.
#include <QDBusConnection>
#include <QProcess>
#include <cstdlib>
#include <string>

#include "ServerConfigTestSupport.h"
#include "serverconfig/LaunchChecks.h"
#include "support/WaitUntil.h"

class ServerConfigRevealOnBus : public ServerConfigTest {
 protected:
  void SetUp() override {
    if (!std::getenv("KS_TEST_PRIVATE_BUS")) GTEST_SKIP() << "runs on a private session bus";
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    std::filesystem::create_directories(DataFolder());
  }
  // Any call of xdg-open within a moment.
  bool SomethingOpened() const {
    return WaitUntil([this] { return !Opened().isEmpty(); }, 0.5);
  }
};

TEST_F(ServerConfigRevealOnBus, TheFileManagerIsAskedToShowTheFolder) {
  const std::string shown = Records() + "/shown";
  QProcess manager;
  manager.start(KS_FILE_MANAGER_STAND_IN, {QString::fromStdString(shown)});
  ASSERT_TRUE(manager.waitForStarted(10000));
  ASSERT_TRUE(manager.waitForReadyRead(10000)) << manager.readAllStandardError().toStdString();
  ASSERT_EQ(manager.readAllStandardOutput(), "ready\n");

  // Fully encoded file URIs: each byte of the UTF-8 name that is not plain, "#" and spaces
  // included, percent-encoded.
  const struct {
    std::string name;
    std::string uri;
  } rows[] = {{"Kestrun Server", "Kestrun%20Server"}, {"\u00cdndices #1", "%C3%8Dndices%20%231"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = mHome.DataHome() + "/" + row.name;
    std::filesystem::create_directories(folder);
    std::filesystem::remove(shown);
    RevealInFileManager(QString::fromStdString(folder));
    // The stand-in writes before it answers, and the call waits for the answer.
    EXPECT_EQ(KsReadFile(shown), "file://" + mHome.DataHome() + "/" + row.uri + "\n");
  }
  EXPECT_FALSE(SomethingOpened()) << "also opened: " << Opened().join(' ').toStdString();

  manager.terminate();
  if (!manager.waitForFinished(5000)) manager.kill();
}

TEST_F(ServerConfigRevealOnBus, WithoutAFileManagerTheEnclosingFolderIsOpened) {
  RevealInFileManager(QString::fromStdString(DataFolder()));
  ASSERT_TRUE(WaitUntil([this] { return !Opened().isEmpty(); }, 10));
  EXPECT_EQ(Opened(), QStringList{QString::fromStdString(mHome.DataHome())});
}

TEST_F(ServerConfigTest, WithoutASessionBusTheEnclosingFolderIsOpened) {
  // The fixture's bus address points nowhere, unless the tests run on a private bus.
  if (QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "on a session bus";
  std::filesystem::create_directories(DataFolder());
  RevealInFileManager(QString::fromStdString(DataFolder()));
  ASSERT_TRUE(WaitUntil([this] { return !Opened().isEmpty(); }, 10));
  EXPECT_EQ(Opened(), QStringList{QString::fromStdString(mHome.DataHome())});
}
