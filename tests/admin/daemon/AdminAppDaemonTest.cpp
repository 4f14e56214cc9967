// kestrun-search-admin against the real daemon in a private home, run as a user runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <QImage>

#include "client/daemon/DaemonFixture.h"

namespace {

using engine_test::ClientEngineDaemon;
using engine_test::Describe;
using engine_test::ReadText;
using engine_test::WaitForState;

extern "C" char** environ;

// The application in a process of its own, its standard output in a file.
class AppProcess {
 public:
  AppProcess(const PrivateHome& home, std::vector<std::string> arguments)
      : mOut(home.Root() + "/app.out") {
    arguments.insert(arguments.begin(), KS_ADMIN_APP_PROGRAM);
    std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen",
                                            "XDG_STATE_HOME=" + home.Root() + "/state"};
    for (char** variable = environ; *variable; ++variable) {
      const std::string text(*variable);
      if (text.rfind("QT_QPA_PLATFORM=", 0) != 0 && text.rfind("XDG_STATE_HOME=", 0) != 0)
        environment.push_back(text);
    }
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int out = open(mOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    mPid = fork();
    if (mPid == 0) {
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (out >= 0) close(out);
  }
  ~AppProcess() {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  std::string Output() const { return ReadText(mOut); }
  void Signal(int number) const { kill(mPid, number); }
  // The exit status, or -1 when it did not end in time (or not by exit).
  int WaitExit(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  std::string mOut;
  pid_t mPid = -1;
};

using AdminApp = ClientEngineDaemon;

TEST_F(AdminApp, ScreenshotShowsTheLocalServerAndSigtermQuitsLeavingTheDaemon) {
  const std::string picture = mHome.Root() + "/settings.png";
  AppProcess app(mHome, {"--screenshot", picture});
  const std::regex line("screenshot: (.+) ([0-9]+)x([0-9]+) \"([^\"]+)\"\n");
  std::smatch match;
  std::string out;
  ASSERT_TRUE(WaitUntil(
      [&] {
        out = app.Output();
        return std::regex_search(out, match, line);
      },
      30.0))
      << out;
  EXPECT_EQ(match[1].str(), picture);
  const QImage image(QString::fromStdString(picture));
  ASSERT_FALSE(image.isNull()) << out;
  EXPECT_EQ(image.width(), std::stoi(match[2]));
  EXPECT_EQ(image.height(), std::stoi(match[3]));
  EXPECT_EQ(match[4].str(), "Servers and Indexes");
  // The local server's row, as the window lists it.
  EXPECT_NE(out.find("row: 0 This Computer\t"), std::string::npos) << out;

  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(10.0), 0) << app.Output();
  // The quit ran to the engine's release: its log says so (the engine writes its settings
  // file only when they changed, and nothing here changes them).
  const std::string log = ReadText(mHome.Root() + "/state/Kestrun/Kestrun Admin.log");
  EXPECT_NE(log.find(" starts\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Kestrun Search Admin quits"), std::string::npos) << log;
  // The daemon goes on: an administrator still reaches it.
  KSSourceRef local = nullptr;
  KSSearchCenterRef center = LocalCenter(local, engine_test::kAdmin, engine_test::kPassword);
  KSConnectSource(local, true, false);
  EXPECT_TRUE(WaitForState(local, kKSStateConnected));
  KSReleaseSearchCenter(center);
}

}  // namespace
