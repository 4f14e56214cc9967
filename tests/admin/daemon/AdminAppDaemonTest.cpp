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

#include "AdminTestSupport.h"
#include "app/SourceChanges.h"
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

TEST_F(AdminApp, OnlyIndexPackagesAreAcceptedAsFiles) {
  AppProcess wrong(mHome, {"notes.txt"});
  EXPECT_EQ(wrong.WaitExit(10.0), 2);
  EXPECT_NE(wrong.Output().find("not an index package: notes.txt"), std::string::npos)
      << wrong.Output();
}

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

namespace {

using admin_test::ScriptedPresenter;
using admin_test::SpinUntil;

// Where the dialogs of the next windows plug in: what each was asked.
class RecordedInteractions : public SourceInteractions {
 public:
  void ShowTrust(KSSourceRef, const QString& host, KSTrustRef trust) override {
    trustHosts.push_back(host);
    sha256.push_back(KSTrustGetSHA256(trust));
  }
  void OpenLogin(KSSourceRef, const QString& phrase) override { logins.push_back(phrase); }
  bool AskIndexPassword(KSSourceRef, const KSSourceInfos&) override { return false; }
  std::vector<QString> trustHosts;
  std::vector<std::string> sha256;
  std::vector<QString> logins;
};

struct ReasonCase {
  const char* user;
  const char* password;
  int32_t reason;
  const char* title;
  const char* details;
  QStringList buttons;
  int64_t answer;
  bool opensLogin;
};

// The source changes of refused logins, as the real daemon refuses them, and what the user
// is shown for each.
TEST_F(AdminApp, RefusedLoginsAskWhatTheirReasonNeeds) {
  const ReasonCase cases[] = {
      // Cancel: nothing more; Retry: the login dialog.
      {engine_test::kAdmin,
       "wrong",
       kKSReasonBadLogin,
       "Login failed on “This Computer”",
       "Unknown login name, or invalid password",
       {"Retry…", "Cancel"},
       1001,
       false},
      {"nobody",
       engine_test::kPassword,
       kKSReasonBadLogin,
       "Login failed on “This Computer”",
       "Unknown login name, or invalid password",
       {"Retry…", "Cancel"},
       1000,
       true},
      // The local server asking for a login is unexpected: a restart is suggested, and the
      // login dialog opens.
      {"",
       "",
       kKSReasonLoginNeeded,
       "An unexpected situation occurred",
       nullptr,
       {"Continue"},
       1000,
       true},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    ScriptedPresenter presenter;
    presenter.Answer(c.answer);
    RecordedInteractions interactions;
    KSSourceRef local = nullptr;
    KSSearchCenterRef center = LocalCenter(local, c.user, c.password);
    auto changes = std::make_unique<SourceChanges>(center);
    changes->SetInteractions(&interactions);
    KSConnectSource(local, true, false);
    ASSERT_TRUE(SpinUntil([&] { return !presenter.shown.empty(); }));
    SpinUntil([] { return false; }, 0.3);  // nothing more comes
    EXPECT_EQ(Describe(local).reason, c.reason);
    ASSERT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(presenter.shown[0].title, c.title);
    if (c.details) {
      EXPECT_EQ(presenter.shown[0].details, c.details);
    }
    EXPECT_EQ(presenter.shown[0].buttons, c.buttons);
    // Retry, or a login needed, opens the login dialog on the server's phrase.
    EXPECT_EQ(interactions.logins, c.opensLogin
                                       ? std::vector<QString>{"to the server “This Computer”"}
                                       : std::vector<QString>{});
    KSReleaseSearchCenter(center);
  }
}

TEST_F(AdminApp, SecondAdministratorIsAskedAndForcesWithTheDefaultButton) {
  KSSourceRef first = nullptr;
  KSSearchCenterRef firstCenter = LocalCenter(first, engine_test::kAdmin, engine_test::kPassword);
  KSConnectSource(first, true, false);
  ASSERT_TRUE(WaitForState(first, kKSStateConnected));

  struct Case {
    int64_t answer;
    int32_t state;
  };
  // Cancel (the button Return answers) leaves the other administrator; Force replaces him.
  for (const Case c : {Case{1001, kKSStateDisconnected}, Case{1000, kKSStateConnected}}) {
    ScriptedPresenter presenter;
    presenter.Answer(c.answer);
    KSSourceRef second = nullptr;
    KSSearchCenterRef center = LocalCenter(second, engine_test::kAdmin, engine_test::kPassword);
    auto changes = std::make_unique<SourceChanges>(center);
    KSConnectSource(second, true, false);
    ASSERT_TRUE(SpinUntil([&] { return !presenter.shown.empty(); }));
    const Alert& alert = presenter.shown[0];
    EXPECT_EQ(alert.style, Alert::Style::Critical);
    EXPECT_EQ(alert.title, "Login failed on “This Computer”");
    EXPECT_EQ(alert.buttons, (QStringList{"Force", "Cancel"}));
    EXPECT_EQ(alert.destructiveButton, 0);
    EXPECT_EQ(alert.returnButton, 1);
    if (c.state == kKSStateConnected) {
      EXPECT_TRUE(SpinUntil([&] { return Describe(second).subState == kKSStateConnected; }));
      EXPECT_TRUE(Describe(second).administrator);
    } else {
      SpinUntil([] { return false; }, 0.5);
      EXPECT_EQ(Describe(second).subState, kKSStateDisconnected);
    }
    KSReleaseSearchCenter(center);
  }
  KSReleaseSearchCenter(firstCenter);
}

}  // namespace

namespace {

// The daemon's self-signed certificate: the certificate dialog when there is one, else the
// reason's alert.
TEST_F(AdminApp, UntrustedCertificateOpensTheTrustDialog) {
  for (const bool withDialog : {false, true}) {
    SCOPED_TRACE(withDialog);
    ScriptedPresenter presenter;
    RecordedInteractions interactions;
    KSSourceRef local = nullptr;
    KSSearchCenterRef center = LocalCenter(local, engine_test::kAdmin, engine_test::kPassword);
    auto changes = std::make_unique<SourceChanges>(center);
    if (withDialog) changes->SetInteractions(&interactions);
    KSSetSourceUseTLS(local, true);
    KSConnectSource(local, true, false);
    ASSERT_TRUE(
        SpinUntil([&] { return !presenter.shown.empty() || !interactions.trustHosts.empty(); }));
    SpinUntil([] { return false; }, 0.3);
    EXPECT_EQ(Describe(local).reason, kKSReasonUntrusted);
    if (withDialog) {
      EXPECT_TRUE(presenter.shown.empty());
      ASSERT_EQ(interactions.trustHosts.size(), 1u);
      EXPECT_EQ(interactions.trustHosts[0], "This Computer");
      EXPECT_TRUE(std::regex_match(interactions.sha256[0], std::regex("[0-9a-f]{64}")));
    } else {
      ASSERT_EQ(presenter.shown.size(), 1u);
      EXPECT_EQ(presenter.shown[0].title, "Can’t connect to the server “This Computer”");
      EXPECT_TRUE(presenter.shown[0].details.startsWith("Can’t establish a secured SSL/TLS"));
    }
    EXPECT_TRUE(interactions.logins.empty());
    KSReleaseSearchCenter(center);
  }
}

}  // namespace
