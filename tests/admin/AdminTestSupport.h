// What the administration app's tests share: a presenter that records each alert and
// answers at once, a wait that keeps the Qt event loop running, and a closed loopback port.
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

#include "ui/Alerts.h"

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
