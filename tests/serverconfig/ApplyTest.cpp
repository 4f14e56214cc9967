// Applying the choices: the daemon's exact command line and input through the recording
// stand-in, the refusals that run nothing, the bound on a run that hangs, and linger.
#include <QElapsedTimer>
#include <csignal>
#include <string>

#include "ServerConfigTestSupport.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "support/WaitUntil.h"
#include "ui/Alerts.h"

namespace {

// Answers every alert with its first button and keeps the titles.
class RecordingPresenter : public AlertPresenter {
 public:
  // The current presenter is remembered before it is replaced, and the destructor puts it back.
  // Presenters therefore have to end in the reverse order of their making, as local variables do.
  RecordingPresenter() : mPrevious(&CurrentAlertPresenter()) { SetAlertPresenter(this); }
  ~RecordingPresenter() override { SetAlertPresenter(mPrevious); }
  AlertAnswer Present(const Alert& alert) override {
    titles << alert.title;
    return {};
  }
  QStringList titles;

 private:
  AlertPresenter* mPrevious;
};

// Expects the single line that the daemon gets on its input. Its line break is not part of the
// encoded text and is cut off first; the false argument selects decryption.
std::string Decrypted(const std::string& line) {
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::string password;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey, text,
                                                        password);
  return password;
}

}  // namespace

// Each row sets the controls, applies them and compares the recorded call word for word, so the
// order of the arguments counts. The user id is 0, for which no loginctl call is made even at
// boot, and so exactly one call is expected.
TEST_F(ServerConfigTest, ApplyRunsTheDaemonWithTheChoicesInOrderAndQuitLast) {
  struct Row {
    int mode;
    const char* port;   // null: variable
    const char* login;  // null: no login
    bool reset;
    QStringList arguments;
  };
  // Modes 1 and 2, at login and at boot, both give "-autostart 1". A variable port becomes 0 for
  // first and last, while " 8080 " loses its blanks and becomes 8080 for both.
  const Row rows[] = {
      {0,
       nullptr,
       nullptr,
       false,
       {"-autostart", "0", "-firstport", "0", "-lastport", "0", "-quit"}},
      {1,
       "50123",
       nullptr,
       false,
       {"-autostart", "1", "-firstport", "50123", "-lastport", "50123", "-quit"}},
      {2,
       nullptr,
       "admin",
       false,
       {"-autostart", "1", "-firstport", "0", "-lastport", "0", "-login", "admin", "-pass", "-",
        "-quit"}},
      {1,
       " 8080 ",
       "Ann Smith",
       true,
       {"-autostart", "1", "-firstport", "8080", "-lastport", "8080", "-login", "Ann Smith",
        "-pass", "-", "-resetcert", "-quit"}},
      {0,
       nullptr,
       nullptr,
       true,
       {"-autostart", "0", "-firstport", "0", "-lastport", "0", "-resetcert", "-quit"}},
  };
  WriteSettings(OneUser());
  RecordingPresenter presenter;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.join(' ').toStdString());
    ClearRecords();
    ServerConfig config(Places(0));
    config.Load();
    ServerControls controls = config.Controls();
    controls.startAutomatically = row.mode != 0;
    controls.atBoot = row.mode == 2;
    controls.fixedPort = row.port != nullptr;
    if (row.port) controls.portText = row.port;
    controls.addUser = row.login != nullptr;
    if (row.login) controls.loginName = row.login;
    // Set in every row, even those without a login, so that the empty input expected there shows
    // that an unused password is not sent. The umlaut and the blank must survive encryption and
    // decryption.
    controls.password = "p\u00e4ss word";
    controls.resetCertificate = row.reset;
    config.SetControls(controls);
    QString report;
    EXPECT_TRUE(config.Apply(report)) << report.toStdString();
    const std::vector<QStringList> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], QStringList{"KSServerStarter"} + row.arguments);
    if (row.login) {
      EXPECT_EQ(Decrypted(Input()), controls.password.toStdString());
      std::string encrypted = Input();
      // Without the line break the text could really equal an argument; with it the comparison
      // below would pass whatever was on the command line.
      encrypted.pop_back();
      for (const QString& argument : calls[0]) {
        EXPECT_FALSE(argument.contains(controls.password)) << "the password on the command line";
        EXPECT_NE(argument.toStdString(), encrypted)
            << "the encrypted password on the command line";
      }
    } else {
      EXPECT_EQ(Input(), "");
    }
    EXPECT_FALSE(config.Changed()) << "an applied change still counts as pending";
  }
  // The presenter lives across all rows, so one alert in any of them fails here.
  EXPECT_TRUE(presenter.titles.isEmpty()) << presenter.titles.join('\n').toStdString();
}

TEST_F(ServerConfigTest, ChoicesThatCannotBeAppliedRunNothing) {
  struct Row {
    const char* what;
    bool addUser;
    const char* login;
    const char* port;  // null: variable
    bool daemonRuns;
    const char* alert;  // expected alert title, or null
  };
  const Row rows[] = {
      {"an empty login name", true, "", nullptr, false, "The Login Name should not be empty"},
      {"a port that is no number", false, "", "80a", false,
       "The port should be a number from 1 to 65535"},
      {"a port beyond the last", false, "", "65536", false,
       "The port should be a number from 1 to 65535"},
      {"port 0 as a fixed port", false, "", "0", false,
       "The port should be a number from 1 to 65535"},
      {"the daemon running", false, "", nullptr, true, nullptr},
  };
  WriteSettings(OneUser());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClearRecords();
    // Clears the process entry that an earlier row may have made; otherwise the outcome would
    // depend on the order of the rows.
    std::filesystem::remove_all(Proc());
    std::filesystem::create_directories(Proc());
    // Imitates a running daemon: an entry for process 77 with its name, user id 0 as given to
    // Places, and a link to the program. The link's target need not exist.
    if (row.daemonRuns) {
      std::filesystem::create_directories(Proc() + "/77");
      KsWriteFileAtomic(Proc() + "/77/status", "Name:\tKSServerStarter\nUid:\t0\t0\t0\t0\n");
      std::filesystem::create_symlink("/opt/kestrun/KSServerStarter", Proc() + "/77/exe");
    }
    // Made anew for each row, so that its titles hold only the alerts of this one.
    RecordingPresenter presenter;
    ServerConfig config(Places(0));
    config.Load();
    ServerControls controls = config.Controls();
    controls.addUser = row.addUser;
    controls.loginName = row.login;
    controls.fixedPort = row.port != nullptr;
    if (row.port) controls.portText = row.port;
    config.SetControls(controls);
    QString report;
    EXPECT_FALSE(config.Apply(report));
    EXPECT_TRUE(Calls().empty()) << "the daemon was run";
    // Refused input is announced by exactly one alert, whereas a running daemon is told through
    // the report.
    if (row.alert) {
      EXPECT_EQ(presenter.titles, QStringList{row.alert});
    } else {
      EXPECT_FALSE(report.isEmpty());
    }
    EXPECT_TRUE(config.Changed()) << "a refused apply dropped the pending choices";
  }
}

// A daemon run that hangs is stopped at its bound and reported, rather than holding up the
// window for good.
TEST_F(ServerConfigTest, AHangingRunIsStoppedAtItsBound) {
  // The sleep asked for is far longer than the bound of 1 s, and the limit of 10000 ms lies
  // between the two, so a run that was merely waited for cannot pass.
  mEnvironment.Set("KS_RECORD_SLEEP", "30");
  QElapsedTimer clock;
  clock.start();
  QString report;
  const int status = RunBounded(QString::fromStdString(Daemon()), {"-quit"}, {}, 1, report);
  EXPECT_EQ(status, -1);
  EXPECT_LT(clock.elapsed(), 10000);
  EXPECT_TRUE(report.contains("did not end within 1 s")) << report.toStdString();
  // What it started ends with it.
  const pid_t sleeper = pid_t(std::stol(KsReadFile(Records() + "/sleeper")));
  // Signal 0 delivers nothing and only asks whether the process exists. It is polled because a
  // killed process can remain visible until it has been collected.
  EXPECT_TRUE(WaitUntil([&] { return kill(sleeper, 0) != 0; }, 5)) << "its child still runs";

  // A program that is not there gives the same -1 as one that was stopped; only the report tells
  // them apart.
  const int missing = RunBounded(QString::fromStdString(Bin() + "/none"), {}, {}, 1, report);
  EXPECT_EQ(missing, -1);
  EXPECT_TRUE(report.contains("could not be started")) << report.toStdString();
}

// Start at boot for a user who is not root turns linger on; it is turned off again only
// when it was turned on here.
TEST_F(ServerConfigTest, LingerFollowsTheStartModeAndIsOnlyUndoneWhenOurs) {
  WriteSettings(OneUser());
  // Each call builds a new ServerConfig, so the knowledge that linger was turned on here has to
  // outlast the object. Only the loginctl calls are returned; the daemon's own call is dropped.
  const auto apply = [&](int mode, uid_t uid = 4242) {
    ClearRecords();
    ServerConfig config(Places(uid));
    config.Load();
    ServerControls controls = config.Controls();
    controls.startAutomatically = mode != 0;
    controls.atBoot = mode == 2;
    config.SetControls(controls);
    QString report;
    EXPECT_TRUE(config.Apply(report)) << report.toStdString();
    std::vector<QStringList> linger;
    for (const QStringList& call : Calls()) {
      if (call.value(0) == "loginctl") linger.push_back(call);
    }
    return linger;
  };
  using CallList = std::vector<QStringList>;
  EXPECT_EQ(apply(2), (CallList{QStringList{"loginctl", "enable-linger"}}));
  // The real loginctl leaves this file; the stand-in does not.
  KsWriteFileAtomic(Linger() + "/tester", "");
  EXPECT_EQ(apply(2), CallList{}) << "already lingering";
  // The apply before this one made no call, yet it must not forget that the first one had turned
  // linger on.
  EXPECT_EQ(apply(1), (CallList{QStringList{"loginctl", "disable-linger"}}));
  std::filesystem::remove(Linger() + "/tester");
  EXPECT_EQ(apply(0), CallList{}) << "turned off twice";

  // Linger that the user had before is left on.
  KsWriteFileAtomic(Linger() + "/tester", "");
  // Linger was on before this apply and nothing was turned on here, so the change to mode 0 below
  // must leave it alone.
  EXPECT_EQ(apply(2), CallList{});
  EXPECT_EQ(apply(0), CallList{});
  // root's daemon starts at boot through its system unit: no linger.
  std::filesystem::remove(Linger() + "/tester");
  EXPECT_EQ(apply(2, 0), CallList{});
}
