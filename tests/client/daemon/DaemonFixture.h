// The client engine's tests against the real daemon, started as its user would start it in a
// private home with "-launch" (so that it launches the default index's indexer), with
// ks-admin run as a user runs it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/EngineTestSupport.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "support/PrivateHome.h"

namespace engine_test {

inline constexpr char kAdmin[] = "admin";
inline constexpr char kPassword[] = "admin pass";

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The daemon in a session of its own, so that the end of the test ends it and the indexer
// it launched together.
class DaemonProcess {
 public:
  explicit DaemonProcess(const PrivateHome& home)
      : mSettings(home.DataHome() + "/Kestrun Server/Kestrun Starter Settings.kssstg") {
    std::string encrypted;
    CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, KsSharedSecrets().symmetricKey,
                                                          kPassword, encrypted);
    const std::string log = home.Root() + "/daemon.out";
    std::vector<std::string> arguments = {
        KS_STARTER_PROGRAM, "-port",  "0",    "-autostart", "0",
        "-launch",          "-login", kAdmin, "-pass",      encrypted};
    // Everything the child needs is made before the fork: after it only calls that are
    // safe in the child of a threaded process.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    mPid = fork();
    if (mPid == 0) {
      setsid();
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (out >= 0) close(out);
  }
  ~DaemonProcess() { Stop(); }
  // Ends the daemon and the indexers it launched, as a crash or power loss would; another
  // DaemonProcess on the same home then starts from what the settings file holds.
  void Stop() {
    if (mPid > 0) {
      kill(-mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
      mPid = -1;
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits until the settings file records this daemon running, and gives its port.
  uint16_t WaitServing() {
    const std::regex pid("<StarterPID>" + std::to_string(mPid) + "</StarterPID>");
    const std::regex port("<StarterCurrentPort>([0-9]+)</StarterCurrentPort>");
    uint16_t found = 0;
    WaitUntil([&] {
      const std::string text = ReadText(mSettings);
      std::smatch match;
      if (!std::regex_search(text, pid) || !std::regex_search(text, match, port)) return false;
      found = uint16_t(std::stoi(match[1]));
      return found != 0;
    });
    return found;
  }

 private:
  std::string mSettings;
  pid_t mPid = -1;
};

class ClientEngineDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    mPort = mDaemon.WaitServing();
    ASSERT_NE(mPort, 0) << "the daemon never recorded its port";
  }

  // A search center with the local starter, logged in with user and password.
  static KSSearchCenterRef LocalCenter(KSSourceRef& local, const char* user, const char* password) {
    KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, true, 1);
    local = KSGetLocalStarter(center);
    KSSetSourceLogin(local, user, password, "", false);
    return center;
  }

  // ks-admin with the password on its standard input; its output and exit status.
  std::pair<int, std::string> RunAdmin(const std::string& arguments,
                                       const std::string& password = kPassword) {
    const std::string out = mHome.Root() + "/ks-admin.out";
    const std::string command = "printf '%s\\n' '" + password + "' | " KS_ADMIN_PROGRAM " " +
                                arguments + " >'" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out)};
  }

  PrivateHome mHome;
  DaemonProcess mDaemon{mHome};
  uint16_t mPort = 0;
};

}  // namespace engine_test
