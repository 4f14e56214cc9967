// kestrun-search-admin against the real daemon in a private home, run as a user runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "AdminTestSupport.h"
#include "app/LocalStarter.h"
#include "app/LoginInteractions.h"
#include "app/SourceChanges.h"
#include "app/TrustDialog.h"
#include "client/daemon/DaemonFixture.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/FileServices.h"
#include "server/starter/StarterHome.h"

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

// No daemon runs in the home: the application launches this user's daemon itself, which
// serves on a port of the system's choice and does not register itself to start at login.
class AdminAppLaunch : public ::testing::Test {
 protected:
  AdminAppLaunch() {
    mHome.WriteSettings(
        "<StarterPortRangeFirst>0</StarterPortRangeFirst><StarterPortRangeLast>0"
        "</StarterPortRangeLast><DisableLaunchAtStartup>true</DisableLaunchAtStartup>");
  }
  ~AdminAppLaunch() override {
    // The launched daemon outlives the application by design: its session ends here.
    try {
      if (const int32_t pid = DaemonPid(); pid > 0) kill(-pid, SIGKILL);
    } catch (...) {
      ADD_FAILURE() << "the daemon's pid could not be read";
    }
  }

  int32_t DaemonPid() const {
    const std::regex pid("<StarterPID>([0-9]+)</StarterPID>");
    std::smatch match;
    const std::string text = ReadText(mHome.SettingsPath());
    return std::regex_search(text, match, pid) ? std::stoi(match[1]) : 0;
  }

  // Starts the application with --screenshot and waits for its line: start-up is over and
  // nothing still connects. The output so far.
  std::string StartAndSettle(AppProcess& app) {
    std::string out;
    EXPECT_TRUE(WaitUntil(
        [&] {
          out = app.Output();
          return out.find("screenshot: ") != std::string::npos;
        },
        40.0))
        << out;
    return out;
  }

  std::string Picture() const { return mHome.Root() + "/settings.png"; }

  StarterHome mHome;
};

TEST_F(AdminAppLaunch, ScreenshotShowsTheLocalServerAndItsIndexSigtermQuitsLeavingTheDaemon) {
  // A history kept for no day: the quit clears it, and the cleared history is written.
  const std::string prefs = mHome.ConfigHome() + "/kestrun/com.velmordev.KestrunSearchAdmin.prefs";
  std::filesystem::create_directories(mHome.ConfigHome() + "/kestrun");
  KsWriteFileAtomic(
      prefs,
      "<KSSearchCenterSettings><History><Days>0</Days><Item>alpha words</Item></History>"
      "</KSSearchCenterSettings>\n");
  AppProcess app(mHome, {"--screenshot", Picture()});
  const std::string out = StartAndSettle(app);
  const std::regex line("screenshot: (.+) ([0-9]+)x([0-9]+) \"([^\"]+)\"\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, line)) << out;
  EXPECT_EQ(match[1].str(), Picture());
  const QImage image(QString::fromStdString(Picture()));
  ASSERT_FALSE(image.isNull()) << out;
  EXPECT_EQ(image.width(), std::stoi(match[2]));
  EXPECT_EQ(image.height(), std::stoi(match[3]));
  EXPECT_EQ(match[4].str(), "Servers and Indexes");
  // Logged in with the daemon's key, no password asked: connected, and its index listed.
  EXPECT_NE(out.find("row: 0 This Computer\tConnected\n"), std::string::npos) << out;
  // The daemon's default index, listed without a name, is shown by its package's name.
  EXPECT_TRUE(std::regex_search(out, std::regex("row: 1 Main Index\t"))) << out;
  const int32_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);

  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(10.0), 0) << app.Output();
  const std::string log = ReadText(mHome.Root() + "/state/Kestrun/Kestrun Admin.log");
  EXPECT_NE(log.find(" starts\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Kestrun Search Admin quits"), std::string::npos) << log;
  // The engine's settings written at the quit, for this user only.
  const std::string written = ReadText(prefs);
  EXPECT_NE(written.find("<Days>0</Days>"), std::string::npos) << written;
  EXPECT_EQ(written.find("alpha words"), std::string::npos) << written;
  struct stat mode {};
  ASSERT_EQ(stat(prefs.c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 07777, 0600u);
  // The daemon goes on.
  EXPECT_EQ(kill(daemon, 0), 0);
  EXPECT_EQ(DaemonPid(), daemon);
}

// The default index holds a folder it has never indexed: started with that folder to
// update, the application updates it in the index once the index is connected; a path that
// is no folder is left aside.
TEST_F(AdminAppLaunch, FoldersToUpdateAreUpdatedInTheIndexThatHoldsThemOnceItIsConnected) {
  const std::string tree = mHome.Root() + "/tree";
  std::filesystem::create_directories(tree);
  KsWriteFileAtomic(tree + "/late.txt", "the quarterly report came late\n");
  const std::string package = mHome.DataFolder() + "/Main Index.ksindex";
  {
    kestrun_test::PathComparator comparator;
    kestrun_test::OpenOptions options;
    options.creator = KsClassCode("KsRn");
    options.type = KsClassCode("Indx");
    kestrun_test::OpenEngine(package, comparator, options)->Close();
  }
  KsWriteFileAtomic(package + "/Config",
                    "<Config><IndexSettings><IndexedLocations><Location><Enabled>true</Enabled>"
                    "<Path>" +
                        tree +
                        "</Path><FileTypes>1048575</FileTypes><IndexInvisibleFlags>2"
                        "</IndexInvisibleFlags><CustomLocationVersion>1</CustomLocationVersion>"
                        "</Location></IndexedLocations></IndexSettings></Config>\n");
  const auto documents = [&] {
    const std::string out = mHome.Root() + "/status.out";
    const std::string command =
        std::string(KS_ADMIN_PROGRAM) + " --local index 'Main Index' status >'" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    std::smatch match;
    const std::string text = ReadText(out);
    return status == 0 && std::regex_search(text, match, std::regex("running\t[0-9]+\t([0-9]+)"))
               ? std::stoi(match[1])
               : -1;
  };

  AppProcess app(mHome, {"--update-folder", tree + "/late.txt", "--update-folder", tree,
                         "--screenshot", Picture()});
  StartAndSettle(app);
  const std::string log = mHome.Root() + "/state/Kestrun/Kestrun Admin.log";
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadText(log).find("Updating \"" + tree + "\" alone") != std::string::npos; },
      30.0))
      << ReadText(log);
  EXPECT_NE(ReadText(log).find("\"" + tree + "/late.txt\" is no folder"), std::string::npos)
      << ReadText(log);
  // ks-admin logs in as the application does: once the application has quit.
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(10.0), 0) << app.Output();
  EXPECT_TRUE(WaitUntil([&] { return documents() > 0; }, 30.0)) << ReadText(log);
  EXPECT_EQ(ReadText(log).find("no index holds"), std::string::npos) << ReadText(log);
}

TEST_F(AdminAppLaunch, SecondStartHandsItsIndexPackageToTheFirstAndEnds) {
  AppProcess first(mHome, {"--screenshot", Picture()});
  const std::string out = StartAndSettle(first);
  ASSERT_NE(out.find("row: 0 This Computer\tConnected\n"), std::string::npos) << out;

  const std::string package = mHome.Root() + "/Archive.2025.ksindex";
  AppProcess second(mHome, {package});
  EXPECT_EQ(second.WaitExit(15.0), 0) << second.Output();
  // The first application added the package to the daemon's settings, named after it
  // without the extension only.
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadText(mHome.SettingsPath()).find(package) != std::string::npos; }, 15.0))
      << ReadText(mHome.SettingsPath());
  EXPECT_NE(ReadText(mHome.SettingsPath()).find("Archive.2025<"), std::string::npos)
      << ReadText(mHome.SettingsPath());
  // Only one application runs: the second never made a window of its own.
  EXPECT_EQ(second.Output().find("screenshot:"), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(10.0), 0) << first.Output();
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

namespace {

// Once a modal dialog of type T runs (within 10 s), fn is called on it; it should end it.
// Whether it came. A dialog of that type that is shown but not modal is closed at the time
// limit, so that a test never waits on it for ever.
template <class T>
std::shared_ptr<bool> WhenModal(std::function<void(T*)> fn) {
  auto came = std::make_shared<bool>(false);
  auto* timer = new QTimer;
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QObject::connect(timer, &QTimer::timeout, [timer, clock, came, fn] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      *came = true;
      timer->stop();
      timer->deleteLater();
      fn(dialog);
    } else if (clock->elapsed() > 10000) {
      timer->stop();
      timer->deleteLater();
      for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<T*>(window); dialog && dialog->isVisible())
          dialog->reject();
    }
  });
  timer->start(20);
  return came;
}

// The real dialogs, as the application runs them against the daemon.
TEST_F(AdminApp, LoginDialogLogsInWhenTheServerAsksForALogin) {
  ScriptedPresenter presenter;  // the restart suggestion
  KSSourceRef local = nullptr;
  KSSearchCenterRef center = LocalCenter(local, "", "");
  {
    LoginInteractions interactions(center);
    auto changes = std::make_unique<SourceChanges>(center);
    changes->SetInteractions(&interactions);
    QString title;
    bool passwordHidden = false;
    auto came = WhenModal<LoginPanel>([&](LoginPanel* panel) {
      title = panel->Title()->text();
      passwordHidden = panel->Password()->echoMode() == QLineEdit::Password;
      panel->Name()->setText(engine_test::kAdmin);
      panel->Password()->setText(engine_test::kPassword);
      panel->accept();
    });
    KSConnectSource(local, true, false);
    EXPECT_TRUE(SpinUntil([&] { return Describe(local).subState == kKSStateConnected; }, 15.0))
        << Describe(local).reason;
    EXPECT_TRUE(*came);
    EXPECT_EQ(title, "Log in to the server “This Computer”");
    EXPECT_TRUE(passwordHidden);
    EXPECT_TRUE(Describe(local).administrator);
    // Nothing typed stays in the panel.
    EXPECT_TRUE(interactions.Login().Password()->text().isEmpty());
    KSReleaseSearchCenter(center);
  }
}

// The password of an encrypted index, as the dialog hands it over: into the server's
// settings, saved, and the index started again.
TEST_F(AdminApp, IndexPasswordIsSavedInTheServersSettings) {
  KSSourceRef local = nullptr;
  KSSearchCenterRef center = LocalCenter(local, engine_test::kAdmin, engine_test::kPassword);
  {
    LoginInteractions interactions(center);
    KSConnectSource(local, true, false);
    ASSERT_TRUE(SpinUntil([&] { return Describe(local).indexesKnown; }, 15.0));
    ASSERT_GE(KSCountSources(center), 2);
    KSSourceRef index = KSGetSourceAt(center, 1);
    ASSERT_EQ(Describe(index).kind, kKSSourceIndex);
    const KSSourceInfos server = Describe(local);
    ASSERT_TRUE(KSGetServerSettingsWithTimeout(server.serverSettings, 10.0));
    const std::string settingsFile =
        mHome.DataHome() + "/Kestrun Server/Kestrun Starter Settings.kssstg";
    const std::regex stored("<EncryptionPasswordAES256>[^<]+</EncryptionPasswordAES256>");
    ASSERT_FALSE(std::regex_search(ReadText(settingsFile), stored));

    QString title;
    auto came = WhenModal<EncryptionPasswordPanel>([&](EncryptionPasswordPanel* panel) {
      title = panel->Title()->text();
      panel->Password()->setText("index secret");
      panel->accept();
    });
    EXPECT_TRUE(interactions.AskIndexPassword(index, server));
    EXPECT_TRUE(*came);
    EXPECT_EQ(title, QString("The index “%1” is encrypted: enter its password").arg("Main Index"));
    EXPECT_TRUE(interactions.IndexPassword().Password()->text().isEmpty());
    EXPECT_TRUE(SpinUntil([&] { return std::regex_search(ReadText(settingsFile), stored); }, 15.0))
        << ReadText(settingsFile);
    // Kept encrypted, never as typed.
    EXPECT_EQ(ReadText(settingsFile).find("index secret"), std::string::npos);
    KSReleaseSearchCenter(center);
  }
}

TEST_F(AdminApp, TrustingTheCertificatePinsItAndConnects) {
  ScriptedPresenter presenter;
  KSSourceRef local = nullptr;
  KSSearchCenterRef center = LocalCenter(local, engine_test::kAdmin, engine_test::kPassword);
  {
    LoginInteractions interactions(center);
    auto changes = std::make_unique<SourceChanges>(center);
    changes->SetInteractions(&interactions);
    QString message;
    QString details;
    auto came = WhenModal<TrustDialog>([&](TrustDialog* dialog) {
      message = dialog->Message();
      details = dialog->Details();
      ASSERT_NE(dialog->TrustButton(), nullptr);
      dialog->TrustButton()->click();
    });
    KSSetSourceUseTLS(local, true);
    KSConnectSource(local, true, false);
    EXPECT_TRUE(SpinUntil([&] { return Describe(local).subState == kKSStateConnected; }, 15.0))
        << Describe(local).reason;
    EXPECT_TRUE(*came);
    EXPECT_TRUE(presenter.shown.empty());
    EXPECT_EQ(message, "“This Computer” does not have a trusted certificate.");
    const KSSourceInfos infos = Describe(local);
    const std::string pinned = KSGetTrustedCertificate(center, infos.host, infos.port);
    EXPECT_TRUE(std::regex_match(pinned, std::regex("[0-9a-f]{64}"))) << pinned;
    EXPECT_TRUE(details.contains(QString::fromStdString("SHA-256: " + pinned)))
        << details.toStdString();
    EXPECT_TRUE(details.contains("-----BEGIN CERTIFICATE-----")) << details.toStdString();
    EXPECT_TRUE(infos.encrypted);
    EXPECT_TRUE(infos.trusted);
    KSReleaseSearchCenter(center);
  }
}

}  // namespace

namespace {

// A launch failure as the engine reports it through the callback: the user reads why, what
// was half started is stopped, and the application ends.
TEST(AdminLocalStarter, DaemonThatCannotBeStartedIsExplainedThenTheApplicationQuits) {
  PrivateHome home;
  ScriptedPresenter presenter;
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, true, 1);
  int quits = 0;
  {
    LocalStarter starter(center, [&] { ++quits; });
    starter.SetProgram(QString::fromStdString(home.Root() + "/missing/KSServerStarter"));
    starter.Launch(false);
    EXPECT_TRUE(SpinUntil([&] { return quits > 0; }, 15.0));
    SpinUntil([] { return false; }, 0.3);
    EXPECT_EQ(quits, 1);
    ASSERT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(presenter.shown[0].title, "The indexer could not be launched (can’t launch process)");
    EXPECT_TRUE(presenter.shown[0].details.startsWith(
        "The application seems broken. Please reinstall it.\n"))
        << presenter.shown[0].details.toStdString();
    EXPECT_EQ(presenter.shown[0].buttons, (QStringList{"Quit", "Send a Report"}));
    EXPECT_EQ(starter.Launches(), 1);
    KSReleaseSearchCenter(center);
  }
}

}  // namespace

namespace {

// An encrypted index whose password the server does not hold: its start fails with 1021,
// and the application asks for the password, which goes encrypted into the server's
// settings, and starts the index again, which now opens.
TEST(AdminEncryptedIndex, ItsStartFailureAsksThePasswordWhichIsSavedAndStartsIt) {
  StarterHome home;
  const std::string package = home.Root() + "/Sealed.ksindex";
  {
    kestrun_test::PathComparator comparator;
    kestrun_test::OpenOptions sealed;
    sealed.creator = KsClassCode("KsRn");
    sealed.type = KsClassCode("Indx");
    sealed.password = "right";
    kestrun_test::OpenEngine(package, comparator, sealed)->Close();
  }
  home.WriteSettings("<Sources><Source><ID>101</ID><Kind>1</Kind><Name>Sealed</Name><Path>" +
                     package + "</Path></Source></Sources>");
  engine_test::DaemonProcess daemon(home);
  ASSERT_NE(daemon.WaitServing(), 0) << "the daemon never recorded its port";

  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, true, 1);
  KSSourceRef local = KSGetLocalStarter(center);
  KSSetSourceLogin(local, engine_test::kAdmin, engine_test::kPassword, "", false);
  {
    ScriptedPresenter presenter;
    LoginInteractions interactions(center);
    SourceChanges changes(center);
    changes.SetInteractions(&interactions);
    KSConnectSource(local, true, false);
    ASSERT_TRUE(SpinUntil([&] { return Describe(local).indexesKnown; }, 15.0));
    ASSERT_EQ(KSCountSources(center), 2);
    KSSourceRef index = KSGetSourceAt(center, 1);
    ASSERT_STREQ(Describe(index).name, "Sealed");
    EXPECT_FALSE(Describe(index).running);  // the daemon's own start of it failed
    ASSERT_TRUE(KSGetServerSettingsWithTimeout(Describe(local).serverSettings, 10.0));

    auto came = WhenModal<EncryptionPasswordPanel>([&](EncryptionPasswordPanel* panel) {
      panel->Password()->setText("right");
      panel->accept();
    });
    KSLaunchSource(index, false, 0, false);
    EXPECT_TRUE(SpinUntil([&] { return *came; }, 15.0));
    EXPECT_TRUE(SpinUntil([&] { return Describe(index).running; }, 30.0));
    // The error was answered by the panel, never shown as well.
    EXPECT_TRUE(presenter.shown.empty());
    const std::string settings = ReadText(home.SettingsPath());
    EXPECT_TRUE(std::regex_search(
        settings, std::regex("<EncryptionPasswordAES256>[^<]+</EncryptionPasswordAES256>")))
        << settings;
    EXPECT_EQ(settings.find(">right<"), std::string::npos);
    KSReleaseSearchCenter(center);
  }
}

}  // namespace
