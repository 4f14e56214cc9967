// What the administration app's tests share: a presenter that records each alert and
// answers at once, a wait that keeps the Qt event loop running, the shell over an engine of
// the test's own, and a closed loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include "app/IdlePump.h"
#include "ui/Alerts.h"
#include "ui/ShellServices.h"

namespace admin_test {

class ScriptedPresenter : public AlertPresenter {
 public:
  ScriptedPresenter() { SetAlertPresenter(this); }
  ~ScriptedPresenter() override { SetAlertPresenter(nullptr); }
  ScriptedPresenter(const ScriptedPresenter&) = delete;
  ScriptedPresenter& operator=(const ScriptedPresenter&) = delete;

  // The answers, in order; once they are used up, the first button.
  void Answer(int64_t code, bool suppressed = false) { mAnswers.push_back({code, suppressed}); }

  AlertAnswer Present(const Alert& alert) override {
    shown.push_back(alert);
    if (mAnswers.empty()) return {};
    const AlertAnswer answer = mAnswers.front();
    mAnswers.pop_front();
    return answer;
  }

  std::vector<Alert> shown;

 private:
  std::deque<AlertAnswer> mAnswers;
};

// Runs the event loop until done() holds or the time is up; whether it held.
inline bool SpinUntil(const std::function<bool()>& done, double seconds = 10.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Runs the event loop for a while.
inline void Spin(double seconds) {
  SpinUntil([] { return false; }, seconds);
}

// The part of the shell that windows and commands use, over an engine handle of the test's
// own (with the local starter or not); the internal-error reports of its pump are kept.
class TestShell : public ShellServices {
 public:
  explicit TestShell(bool withLocalStarter) {
    center = KSInitSearchCenter(&IdlePump::NeedIdleNotification, &pump, true, withLocalStarter, 1);
    pump.SetSearchCenter(center);
    SetShared(this);
  }
  ~TestShell() {
    SetShared(nullptr);
    pump.SetSearchCenter(nullptr);
    KSReleaseSearchCenter(center);
  }
  TestShell(const TestShell&) = delete;
  TestShell& operator=(const TestShell&) = delete;

  KSSearchCenterRef SearchCenter() const override { return center; }
  CollectionListenerRegistry& CollectionListeners() override { return collections; }
  ServerListenerRegistry& ServerListeners() override { return servers; }
  void DelayedIdle() override { pump.DelayedIdle(); }

  CollectionListenerRegistry collections;
  ServerListenerRegistry servers;
  std::vector<QString> reports;
  IdlePump pump{collections, servers, [this](const QString& report) { reports.push_back(report); }};
  KSSearchCenterRef center = nullptr;
};

// A loopback port that nothing listens on.
inline uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  EXPECT_TRUE(bound) << "no free loopback port";
  return ntohs(address.sin_port);
}

}  // namespace admin_test
