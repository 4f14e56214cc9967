// What the server configuration's tests share: a private home with the daemon's unit
// folders, recording stand-ins for the daemon, systemctl, loginctl and xdg-open (the last
// three first on PATH), an empty process table, and the places that point at all of them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringList>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/FileServices.h"
#include "serverconfig/ServerConfig.h"
#include "support/PrivateHome.h"
#include "support/Sandbox.h"
#include "ui/Alerts.h"

class ServerConfigTest : public ::testing::Test {
 protected:
  ServerConfigTest() {
    for (const std::string& folder : {Bin(), Proc(), Records(), SystemUnitFolder(), Linger()}) {
      std::filesystem::create_directories(folder);
    }
    for (const char* tool : {"systemctl", "loginctl", "xdg-open", "KSServerStarter"}) {
      std::filesystem::create_symlink(std::string(KS_TEST_SOURCE_DIR) + "/record-tool.sh",
                                      Bin() + "/" + tool);
    }
    mEnvironment.Set("PATH", Bin() + ":/usr/bin:/bin");
    mEnvironment.Set("KS_RECORD_DIR", Records());
    mEnvironment.Unset("KS_UNIT_ACTIVE");
    mEnvironment.Unset("KS_RECORD_SLEEP");
    // Never the desktop's bus, whose file manager would open the fixtures' folders; only
    // a private one of the tests (KS_TEST_PRIVATE_BUS).
    if (!std::getenv("KS_TEST_PRIVATE_BUS")) {
      mEnvironment.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + mHome.Root() + "/no-bus");
    }
  }

  std::string Bin() const { return mHome.Root() + "/bin"; }
  std::string Proc() const { return mHome.Root() + "/proc"; }
  std::string Records() const { return mHome.Root() + "/records"; }
  std::string Linger() const { return mHome.Root() + "/linger"; }
  std::string SystemUnitFolder() const { return mHome.Root() + "/system-units"; }
  std::string UserUnitFolder() const { return mHome.ConfigHome() + "/systemd/user"; }
  std::string DataFolder() const { return mHome.DataHome() + "/Kestrun Server"; }
  std::string Daemon() const { return Bin() + "/KSServerStarter"; }

  // The places of a user who is not root (linger applies), over the fixtures.
  ServerConfigPlaces Places(uid_t uid = 4242) const {
    ServerConfigPlaces places;
    places.daemon = QString::fromStdString(Daemon());
    places.procRoot = QString::fromStdString(Proc());
    places.lingerFolder = QString::fromStdString(Linger());
    places.units = KsStartupUnitFoldersFor(SystemUnitFolder());
    places.uid = uid;
    places.userName = "tester";
    return places;
  }

  // The settings file the daemon would have written.
  void WriteSettings(const std::string& inner) const {
    std::filesystem::create_directories(DataFolder());
    KsWriteFileAtomic(
        DataFolder() + "/Kestrun Starter Settings.kssstg",
        "<Settings><StarterSettingsVersion>1</StarterSettingsVersion>" + inner + "</Settings>\n",
        0600);
  }
  static std::string OneUser() {
    return "<LastUserUID>1</LastUserUID><Users><User><UID>1</UID><Name>admin</Name>"
           "<Admin>1</Admin></User></Users>";
  }

  // Each recorded call: the tool's name, then its arguments.
  std::vector<QStringList> Calls() const {
    std::vector<QStringList> calls;
    QStringList call;
    std::string text;
    try {
      text = KsReadFile(Records() + "/calls");
    } catch (...) {
      return calls;
    }
    for (const QString& line : QString::fromStdString(text).split('\n')) {
      if (line == "--") {
        calls.push_back(call);
        call.clear();
      } else if (!line.isEmpty()) {
        call << line;
      }
    }
    return calls;
  }
  // What xdg-open was asked to open, one entry a call.
  QStringList Opened() const {
    QStringList opened;
    for (const QStringList& call : Calls()) {
      if (call.value(0) == "xdg-open") opened << call.mid(1).join(' ');
    }
    return opened;
  }
  std::string Input() const {
    try {
      return KsReadFile(Records() + "/input");
    } catch (...) {
      return {};
    }
  }
  void ClearRecords() const {
    std::filesystem::remove(Records() + "/calls");
    std::filesystem::remove(Records() + "/input");
  }

  PrivateHome mHome;
  ScopedEnvironment mEnvironment;
};

// Answers every alert with one button (by position) and keeps the titles.
class AnsweringPresenter : public AlertPresenter {
 public:
  explicit AnsweringPresenter(int button) : mButton(button), mPrevious(&CurrentAlertPresenter()) {
    SetAlertPresenter(this);
  }
  ~AnsweringPresenter() override { SetAlertPresenter(mPrevious); }
  AlertAnswer Present(const Alert& alert) override {
    titles << alert.title;
    AlertAnswer answer;
    answer.code = 1000 + mButton;
    return answer;
  }
  QStringList titles;

 private:
  int mButton;
  AlertPresenter* mPrevious;
};
