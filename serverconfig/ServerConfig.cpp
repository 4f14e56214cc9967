/*
 * Turns the daemon's stored settings, its systemd units and the process table into one set of
 * choices, and carries edited choices back by running the daemon with options. Load reads
 * settings, units and processes into the members that the window or command line shows;
 * SetControls marks an edit, Apply runs the daemon and loads again. Start and Stop share UnitKind
 * and EndProcesses, so a daemon held by a unit is handled through systemctl before direct signals.
 * The process list is a snapshot that CheckRunning replaces, so code that acts on processes scans
 * first. External programs that must be waited for go through RunBounded.
 */
#include "ServerConfig.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "base/HierarchicalException.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "foundation/StarterSettings.h"
#include "runtime/CPreferences.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "ui/Alerts.h"

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("ServerConfig", text); }

constexpr char kStarterName[] = "KSServerStarter";
constexpr char kIndexerName[] = "KSServerFileIndexer";
// The preference that remembers that linger was turned on by this application. UpdateLinger reads
// it before turning linger off, so linger that was set up elsewhere stays on.
constexpr char kLingerKey[] = "LingerTurnedOnHere";
constexpr int kMaxExtractorLogs = 127;

QString UnitName() { return QString(kServerStarterLabel) + ".service"; }

// The real user id in a /proc/<pid>/status text, or -1.
long long RealUid(const QString& statusPath) {
  QFile file(statusPath);
  if (!file.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (!line.startsWith("Uid:")) continue;
    const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
    bool ok = false;
    const long long uid = fields.value(0).toLongLong(&ok);
    return ok ? uid : -1;
  }
  return -1;
}

// The name of the process's executable; the kernel marks a replaced one " (deleted)".
QString ExecutableName(const QString& exeLink) {
  std::error_code error;
  std::string target = std::filesystem::read_symlink(exeLink.toStdString(), error).string();
  if (error) return {};
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
    target.resize(target.size() - deleted.size());
  }
  return QFileInfo(QString::fromStdString(target)).fileName();
}

// The name of the process's executable when it is this user's, else empty.
QString OwnProcessName(const QString& procRoot, pid_t pid, uid_t uid) {
  const QString folder = procRoot + "/" + QString::number(pid);
  if (RealUid(folder + "/status") != (long long)uid) return {};
  return ExecutableName(folder + "/exe");
}

// Waits in a local event loop rather than sleeping, so timers and window events are still handled.
// Those handlers can run before this returns, so callers must not rely on state they read before
// the call.
void SpinFor(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

// Button codes count from 1000, so 1000 gives answer 0 for the first button and 1001 gives 1. A
// code below 1000, such as the command line's 999, gives a negative answer and false: no button
// was chosen. The caller's answer is overwritten in both cases.
bool Ask(const QString& title, const QString& details, const QStringList& buttons, int destructive,
         int& answer) {
  Alert alert;
  alert.style = Alert::Style::Warning;
  alert.title = title;
  alert.details = details;
  alert.buttons = buttons;
  alert.destructiveButton = destructive;
  answer = int(CurrentAlertPresenter().Present(alert).code - 1000);
  return answer >= 0;
}

void Tell(const QString& title, const QString& details = {}) {
  Alert alert;
  alert.style = Alert::Style::Warning;
  alert.title = title;
  alert.details = details;
  alert.buttons = {QCoreApplication::translate("Default", "Cancel")};
  CurrentAlertPresenter().Present(alert);
}

}  // namespace

ServerConfigPlaces ServerConfigPlaces::ForThisProgram() {
  ServerConfigPlaces places;
  const QString override = qEnvironmentVariable("KS_SERVERCONFIG_DAEMON");
  places.daemon =
      override.isEmpty() ? QCoreApplication::applicationDirPath() + "/" + kStarterName : override;
  const QString procRoot = qEnvironmentVariable("KS_SERVERCONFIG_PROC");
  if (!procRoot.isEmpty()) places.procRoot = procRoot;
  // A preference that cannot be read leaves the folder name empty, the same as one that was never
  // set; the configuration still opens.
  std::string systemFolder;
  try {
    CPreferences preferences("com.velmordev.KestrunPro");
    preferences.AddKestrunSharedPrefsSuite();
    preferences.GetString("SystemUnitFolder", systemFolder);
  } catch (const HierarchicalException&) {
    systemFolder.clear();
  }
  places.units = KsStartupUnitFoldersFor(systemFolder);
  places.uid = getuid();
  // A user id without an account entry leaves userName empty. Lingering then answers false and
  // RunModeHelpText leaves its %1 in place.
  if (const passwd* entry = getpwuid(places.uid)) places.userName = entry->pw_name;
  return places;
}

// Takes the numeric folder names of the process table as process ids and skips the others, such as
// "self" or "sys". A process may end during the scan; its name then comes back empty and it is
// left out. The result may be outdated as soon as it is returned.
ServerProcesses ScanServerProcesses(const QString& procRoot, uid_t uid) {
  ServerProcesses found;
  const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool numeric = false;
    const long pid = entry.toLong(&numeric);
    if (!numeric || pid <= 0) continue;
    const QString name = OwnProcessName(procRoot, pid_t(pid), uid);
    if (name == kStarterName) found.starters.push_back(pid_t(pid));
    if (name == kIndexerName) found.indexers.push_back(pid_t(pid));
  }
  return found;
}

// With the daemon running, 0, 1 and 2 indices give "Running (no active index)", "Running (1 active
// index)" and "Running (2 active indices)". A stopped daemon with no index gets no suffix, but
// indices that outlived it are still counted.
QString ServerStatusLine(bool starterRunning, int activeIndices) {
  QString line = starterRunning ? Tr("Running") : Tr("Not running");
  if (activeIndices == 1) {
    line += Tr(" (1 active index)");
  } else if (activeIndices >= 2) {
    line += Tr(" (%1 active indices)").arg(activeIndices);
  } else if (starterRunning) {
    line += Tr(" (no active index)");
  }
  return line;
}

// The root cases come before the ordinary one because the same mode means something else for root:
// mode 1 with a possible system unit already starts at boot. Mode 0 reads the same for everyone.
QString RunModeHelpText(int mode, const QString& userName, bool root, bool systemUnitPossible) {
  QString text;
  if (mode == 0) {
    text = Tr("Kestrun Server is not started automatically: start it here when needed, as %1.");
  } else if (root && systemUnitPossible) {
    // Root's daemon registers with the system itself: there is no start at root's login.
    text = mode == 1 ? Tr("Run as %1, Kestrun Server is registered with the system: it starts "
                          "when the computer starts, even when nobody logs in.")
                     : Tr("Kestrun Server starts when the computer starts, as %1, even when "
                          "nobody logs in.");
  } else if (root) {
    // No linger for root, and no system unit for a program that others can change.
    text = mode == 1 ? Tr("Kestrun Server starts when %1 logs in, and stops at logout.")
                     : Tr("Kestrun Server starts at boot only when no user but %1 can change "
                          "its program and the folders above it; as installed, it starts "
                          "when %1 logs in, and stops at logout.");
  } else {
    text = mode == 1 ? Tr("Kestrun Server starts when %1 logs in, and stops at logout.")
                     : Tr("Kestrun Server starts when the computer starts, as %1, even when "
                          "nobody logs in.");
  }
  return userName.isEmpty() ? text : text.arg(userName);
}

// Editing needs a stopped daemon, and starting also needs choices that were applied or reverted,
// so that the daemon does not start with settings other than those shown. Stop depends on either
// kind of process: with the daemon gone and two indexers left, both start and stop are enabled,
// and Start then asks about the indexers.
ControlStates EnabledControls(const ServerControls& controls, bool starterRunning,
                              int activeIndices, bool changed) {
  const bool free = !starterRunning;
  ControlStates states{};
  states.startAutomatically = free;
  states.atBoot = free && controls.StartMode() != 0;
  states.portChoice = free;
  states.portField = free && controls.fixedPort;
  states.addUser = free;
  states.loginFields = free && controls.addUser;
  states.resetCertificate = free;
  states.applyNoteShown = starterRunning;
  states.revert = changed && free;
  states.apply = changed && free;
  states.start = !starterRunning && !changed;
  states.stop = starterRunning || activeIndices > 0;
  return states;
}

// Checks the choices before building anything, so a refusal comes back with no arguments. A fixed
// port " 8080 " is trimmed and passed as both ends of the range, "-firstport 8080 -lastport 8080";
// a variable port passes 0 for both, which Load reads back as variable. Port 0 typed as a fixed
// port is refused, since it would turn into the variable choice.
DaemonRun DaemonRunFor(const ServerControls& controls) {
  DaemonRun run;
  if (controls.addUser && controls.loginName.isEmpty()) {
    run.refusal = Tr("The Login Name should not be empty");
    return run;
  }
  QString port = "0";
  if (controls.fixedPort) {
    bool ok = false;
    const int value = controls.portText.trimmed().toInt(&ok);
    if (!ok || value < 1 || value > 65535) {
      run.refusal = Tr("The port should be a number from 1 to 65535");
      return run;
    }
    port = QString::number(value);
  }
  run.arguments << "-autostart" << (controls.StartMode() != 0 ? "1" : "0");
  run.arguments << "-firstport" << port << "-lastport" << port;
  if (controls.addUser) {
    std::string encrypted;
    CCryptoServices::SymetricEncryptAES256AndBase64Encode(
        true, KsSharedSecrets().symmetricKey, controls.password.toStdString(), encrypted);
    // "-" has the daemon read it from its standard input: on its command line every user
    // of the machine could read it.
    run.arguments << "-login" << controls.loginName << "-pass"
                  << "-";
    // The newline ends the password's line; RunBounded then closes the channel, so the daemon sees
    // end of input after it.
    run.input = QByteArray::fromStdString(encrypted) + "\n";
  }
  if (controls.resetCertificate) run.arguments << "-resetcert";
  run.arguments << "-quit";
  return run;
}

QString FindTool(const QString& name) { return QStandardPaths::findExecutable(name); }

// Waits in a local event loop that ends when the program finishes or the time limit fires; the
// process state afterwards tells which. The exit status is returned as it is, and report is
// touched only along with -1, so a caller can tell a program that failed by itself (report
// unchanged) from one that could not be run to its end.
int RunBounded(const QString& program, const QStringList& arguments, const QByteArray& input,
               int seconds, QString& report) {
  QProcess process;
  // Error text goes straight to this program's own error output, while normal output is discarded,
  // so no pipe is left to read while waiting.
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setStandardOutputFile(QProcess::nullDevice());
  QEventLoop loop;
  QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) loop.quit();
  });
  // A group of its own, so that what it started ends with it at the bound.
  process.setChildProcessModifier([] { setpgid(0, 0); });
  process.start(program, arguments);
  // The start is awaited before anything is written, so a missing program is reported here with
  // Qt's reason instead of running into the time limit.
  if (!process.waitForStarted(10000)) {
    report = Tr("%1 could not be started: %2").arg(program, process.errorString());
    return -1;
  }
  process.write(input);
  process.closeWriteChannel();
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  limit.start(seconds * 1000);
  // A short program may already have finished. Its finished signal then came before the loop ran
  // and would not end it, so entering the loop would wait for the whole limit.
  if (process.state() != QProcess::NotRunning) loop.exec();
  if (process.state() != QProcess::NotRunning) {
    const pid_t group = pid_t(process.processId());
    // The negative id signals the whole group, including children of the program. The leader gets
    // 2 seconds to end after SIGTERM, is then killed, and is waited for again so that it is
    // reaped. The last SIGKILL reaches group members that outlived the leader or ignored SIGTERM.
    kill(-group, SIGTERM);
    if (!process.waitForFinished(2000)) process.kill();
    process.waitForFinished(2000);
    kill(-group, SIGKILL);
    report = Tr("%1 did not end within %2 s and was stopped").arg(program).arg(seconds);
    return -1;
  }
  if (process.exitStatus() != QProcess::NormalExit) {
    report = Tr("%1 ended abnormally").arg(program);
    return -1;
  }
  return process.exitCode();
}

ServerConfig::ServerConfig(ServerConfigPlaces places) : mPlaces(std::move(places)) {}

// Rebuilds what is shown from disk. It can set mChanged but does not clear it, so Revert and Apply
// clear it before calling here; clearing it afterwards would lose the mark that a missing user or
// an outdated unit sets.
void ServerConfig::Load() {
  StarterSettings settings;
  try {
    settings.ReadStarterSettings(true, false, StarterSettings::CheckOnly);
  } catch (const HierarchicalException&) {
    // An unreadable file shows as the defaults, as the daemon would start with them.
  }
  // FindStartMode leaves this flag alone when it finds no unit, so it must be reset before that
  // call or an earlier load's answer would remain.
  mModeInvalid = false;
  mPortFirst = settings.StarterPortRangeFirst;
  mPortLast = settings.StarterPortRangeLast;
  FindStartMode(settings.DisableLaunchAtStartup);

  mControls.startAutomatically = mFoundMode != 0;
  mControls.atBoot = mFoundMode == 2;
  mControls.fixedPort = !(mPortFirst == 0 && mPortLast == 0);
  // With a variable port the field gets 50000 as a suggestion; it has no effect until fixedPort is
  // chosen. For a stored range the first port stands for both ends, so 8000 to 8010 shows 8000,
  // and applying that gives 8000 for both.
  mControls.portText = mControls.fixedPort ? QString::number(mPortFirst) : QString("50000");
  if (!settings.HasUsersDefined()) {
    // A fresh installation opens with its first administrator to give.
    mControls.addUser = true;
    mChanged = true;
  }
  mControls.resetCertificate = false;
  if (mModeInvalid) mChanged = true;

  mSources.clear();
  for (const StarterSettings::Source& source : settings.Sources) {
    mSources.push_back({QString::fromStdString(source.Name), QString::fromStdString(source.Path)});
  }
  CheckRunning();
}

// The first match decides: system unit, user unit, older unit, then the stored setting. A unit on
// disk outranks the setting because it is what systemd acts on. For example, a user unit with
// linger gives mode 2, the same unit without linger gives 1, and no unit at all gives 0 or 1 by
// the setting.
void ServerConfig::FindStartMode(bool disableLaunchAtStartup) {
  const KsStartupUnitFile system = KsGetStartupUnitFile(mPlaces.units, kServerStarterLabel, true);
  const KsStartupUnitFile user = KsGetStartupUnitFile(mPlaces.units, kServerStarterLabel, false);
  bool older = false;
  for (const bool forSystem : {false, true}) {
    const KsStartupUnitFile unit =
        KsGetStartupUnitFile(mPlaces.units, kOlderServerStarterLabel, forSystem);
    older = older || (unit.regularFile && unit.namesStarter);
  }
  if (system.regularFile) {
    mFoundMode = 2;
    mModeInvalid = !RegistrationCurrent(system, true);
  } else if (user.regularFile) {
    mFoundMode = Lingering() ? 2 : 1;
    mModeInvalid = !RegistrationCurrent(user, false);
  } else if (older) {
    // Only the older version's unit: the daemon replaces it at the next apply.
    mFoundMode = 2;
    mModeInvalid = true;
  } else {
    mFoundMode = disableLaunchAtStartup ? 0 : 1;
  }
}

// Current: ours, enabled, and running this daemon with "-launcher launchd".
bool ServerConfig::RegistrationCurrent(const KsStartupUnitFile& unit, bool forSystem) const {
  if (!unit.ours || !unit.linked) return false;
  std::error_code error;
  const std::string real = std::filesystem::canonical(mPlaces.daemon.toStdString(), error).string();
  if (error) return false;
  std::string text;
  try {
    text = KsReadFile(unit.path);
  } catch (const HierarchicalException&) {
    return false;
  }
  return text == KsStartupUnitText(real, {"-launcher", "launchd"}, forSystem);
}

// The name must not be empty: the path would then be the linger folder itself, and its existence
// would pass for this user's linger.
bool ServerConfig::Lingering() const {
  return !mPlaces.userName.isEmpty() &&
         QFileInfo::exists(mPlaces.lingerFolder + "/" + mPlaces.userName);
}

void ServerConfig::CheckRunning() {
  mProcesses = ScanServerProcesses(mPlaces.procRoot, mPlaces.uid);
}

void ServerConfig::SetControls(const ServerControls& controls) {
  mControls = controls;
  // Keeps the two flags consistent: after automatic start is switched off, switching it on again
  // gives start at login until boot is chosen anew.
  if (!mControls.startAutomatically) mControls.atBoot = false;
  mChanged = true;
}

void ServerConfig::Revert() {
  mChanged = false;
  Load();
}

// The ownership check runs for root alone, since the other texts do not depend on it. The reason
// it gives in why is not used here.
QString ServerConfig::RunModeHelp(int mode) const {
  const bool root = mPlaces.uid == 0;
  std::string why;
  return RunModeHelpText(mode, mPlaces.userName, root,
                         root && KsOnlyRootCanChange(mPlaces.daemon.toStdString(), why));
}

QString ServerConfig::StatusLine() const {
  return ServerStatusLine(mProcesses.StarterRunning(), mProcesses.ActiveIndices());
}

ControlStates ServerConfig::Enabled() const {
  return EnabledControls(mControls, mProcesses.StarterRunning(), mProcesses.ActiveIndices(),
                         mChanged);
}

// Scans again first, because the daemon may have been started since the last look. Linger is set
// after the daemon has run, and the final Load shows what is really on disk rather than what was
// asked for. The answer follows the daemon's exit status; trouble with linger is added to report
// without changing it.
bool ServerConfig::Apply(QString& report) {
  CheckRunning();
  if (mProcesses.StarterRunning()) {
    // The window disables Apply while the daemon runs: options go to a stopped daemon.
    report = Tr("Kestrun Server is running: stop it before applying");
    return false;
  }
  const DaemonRun run = DaemonRunFor(mControls);
  if (!run.refusal.isEmpty()) {
    // The alert says why; nothing was run.
    Tell(run.refusal);
    return false;
  }
  const int mode = mControls.StartMode();
  QString failure;
  const int status = RunBounded(mPlaces.daemon, run.arguments, run.input, kApplySeconds, failure);
  if (status != 0) {
    report =
        failure.isEmpty() ? Tr("%1 ended with status %2").arg(mPlaces.daemon).arg(status) : failure;
  }
  UpdateLinger(mode, report);
  mModeInvalid = false;
  // Must come before Load, which may mark the choices as changed again.
  mChanged = false;
  Load();
  return status == 0;
}

// Start at boot for a user who is not root is the user unit with linger, which starts the
// user's manager at boot. Linger is turned off again only when it was turned on here.
void ServerConfig::UpdateLinger(int mode, QString& report) {
  if (mPlaces.uid == 0) return;
  std::unique_ptr<CPreferences> preferences;
  bool ours = false;
  try {
    preferences = std::make_unique<CPreferences>(mPlaces.preferencesDomain.toStdString());
    preferences->GetBool(kLingerKey, ours);
  } catch (const HierarchicalException&) {
    // With unreadable preferences, ours stays false: linger can still be turned on, but it is not
    // turned off, as nothing shows who turned it on.
    preferences.reset();
  }
  const QString loginctl = FindTool("loginctl");
  QString failure;
  if (mode == 2 && !Lingering()) {
    if (loginctl.isEmpty() || RunBounded(loginctl, {"enable-linger"}, {}, 10, failure) != 0) {
      report += (report.isEmpty() ? "" : "; ") + Tr("linger could not be turned on") +
                (failure.isEmpty() ? "" : ": " + failure);
      return;
    }
    ours = true;
  } else if (mode != 2 && ours) {
    if (loginctl.isEmpty() || RunBounded(loginctl, {"disable-linger"}, {}, 10, failure) != 0) {
      report += (report.isEmpty() ? "" : "; ") + Tr("linger could not be turned off") +
                (failure.isEmpty() ? "" : ": " + failure);
      return;
    }
    ours = false;
  } else {
    return;
  }
  // Reached after loginctl succeeded, so the note never claims a change that did not happen.
  if (!preferences) return;
  try {
    if (ours) {
      preferences->SetBool(kLingerKey, true);
    } else {
      preferences->Remove(kLingerKey);
    }
    preferences->Save();
  } catch (const HierarchicalException&) {
    report += (report.isEmpty() ? "" : "; ") + Tr("the linger choice could not be kept");
  }
}

// The system unit comes first, the same order as in FindStartMode, so the unit that is started or
// stopped is the one whose mode is shown.
int ServerConfig::UnitKind() const {
  if (KsGetStartupUnitFile(mPlaces.units, kServerStarterLabel, true).regularFile) return 1;
  if (KsGetStartupUnitFile(mPlaces.units, kServerStarterLabel, false).regularFile) return 2;
  return 0;
}

bool ServerConfig::Start(QString& report) {
  Load();
  if (mProcesses.StarterRunning() || mProcesses.ActiveIndices() > 0) {
    int answer = -1;
    Ask(Tr("You should first force-quit all currently running indices"), {},
        {Tr("Force-quit and restart"), QCoreApplication::translate("Default", "Cancel"),
         QCoreApplication::translate("Default", "Start")},
        0, answer);
    // Answer 0 ends the processes first, 1 or no button cancels, and 2 goes on to start while
    // leaving what runs alone.
    if (answer == 1 || answer < 0) {
      report = Tr("cancelled");
      return false;
    }
    if (answer == 0) EndProcesses();
  }
  const int kind = UnitKind();
  bool done = true;
  // Starting through systemd keeps the daemon under its unit, so that a later stop can go through
  // systemctl. With no unit the daemon is launched detached and outlives this program; success
  // then means that it was launched, not that it is ready.
  if (kind != 0) {
    const QString systemctl = FindTool("systemctl");
    QStringList arguments;
    if (kind == 2) arguments << "--user";
    arguments << "start" << UnitName();
    QString failure;
    done = !systemctl.isEmpty() && RunBounded(systemctl, arguments, {}, 30, failure) == 0;
    if (!done) report = failure.isEmpty() ? Tr("systemctl could not start the unit") : failure;
  } else {
    done = QProcess::startDetached(mPlaces.daemon, {});
    if (!done) report = Tr("%1 could not be started").arg(mPlaces.daemon);
  }
  CheckRunning();
  return done;
}

bool ServerConfig::Stop(QString& report) {
  int answer = -1;
  Ask(Tr("Do you really want to force-quit Kestrun Server, and all running indices?"),
      Tr("Note: you should preferably use Kestrun Search Admin to stop the server, in case "
         "indexing is in progress."),
      {Tr("Force-quit"), QCoreApplication::translate("Default", "Cancel")}, 0, answer);
  // Anything but the first button cancels, including closing the alert without a choice (-1).
  if (answer != 0) {
    report = Tr("cancelled");
    return false;
  }
  EndProcesses();
  Load();
  if (mProcesses.StarterRunning() || mProcesses.ActiveIndices() > 0) {
    report = Tr("some processes still run after %1 s").arg(kStopSeconds);
    return false;
  }
  return true;
}

// The unit first, so that systemd does not start the daemon again; then SIGTERM to each of
// this user's processes of ours, each checked again just before it is signalled.
void ServerConfig::EndProcesses() {
  const int kind = UnitKind();
  const QString systemctl = FindTool("systemctl");
  if (kind != 0 && !systemctl.isEmpty()) {
    QStringList scope;
    if (kind == 2) scope << "--user";
    QString failure;
    // The command "is-active" exits with 0 for an active unit, so an inactive one is not stopped.
    // A failed stop is not reported here: the signals below follow in any case, and Stop judges by
    // what still runs.
    if (RunBounded(systemctl, scope + QStringList{"is-active", "--quiet", UnitName()}, {}, 10,
                   failure) == 0) {
      RunBounded(systemctl, scope + QStringList{"stop", UnitName()}, {}, 30, failure);
    }
  }
  CheckRunning();
  // A copy, because the waiting loop below replaces mProcesses at every scan. The name check
  // before each signal covers an id that the system gave to another program after the scan.
  std::vector<pid_t> pids = mProcesses.starters;
  pids.insert(pids.end(), mProcesses.indexers.begin(), mProcesses.indexers.end());
  for (const pid_t pid : pids) {
    const QString name = OwnProcessName(mPlaces.procRoot, pid, mPlaces.uid);
    if (name == kStarterName || name == kIndexerName) kill(pid, SIGTERM);
  }
  QElapsedTimer waited;
  waited.start();
  // Ends early once nothing is left, looking about every 100 ms for up to kStopSeconds. SIGTERM is
  // not repeated or followed by SIGKILL, so a process may outlast the wait; Stop scans again and
  // reports that.
  while (waited.elapsed() < qint64{kStopSeconds} * 1000) {
    CheckRunning();
    if (!mProcesses.StarterRunning() && mProcesses.ActiveIndices() == 0) break;
    SpinFor(100);
  }
}

QString ServerConfig::StarterLogPath() const {
  const std::string folder =
      KsJoinPath(KsStandardFolder(kKsUserLibraryFolder, false), kKsProductFolderName);
  return QString::fromStdString(KsJoinPath(folder, "KestrunStarter.log"));
}

// Returns paths of existing files in a fixed order: benchmark, indexer, crawler, extractors,
// extractor files. A position past the last source gives an empty list. Numbered logs end at the
// first gap, so with 1, 2 and 4 present, 1 and 2 are listed.
QStringList ServerConfig::IndexLogs(size_t index, bool indexer, bool crawler, bool extractors,
                                    bool extractorFiles) const {
  QStringList logs;
  if (index >= mSources.size()) return logs;
  const QString folder = mSources[index].path;
  const auto add = [&](const QString& name) {
    const QString path = folder + "/" + name;
    if (!QFileInfo::exists(path)) return false;
    logs << path;
    return true;
  };
  if (indexer) {
    add("KestrunBenchmark.log");
    add("KestrunIndexer.log");
  }
  if (crawler) add("KestrunCrawlerOnly.log");
  for (const auto& [wanted, prefix] : {std::pair{extractors, "KestrunExtractor-"},
                                       std::pair{extractorFiles, "KestrunExtractorFiles-"}}) {
    if (!wanted) continue;
    for (int n = 1; n <= kMaxExtractorLogs; ++n) {
      if (!add(QString("%1%2.log").arg(prefix).arg(n))) break;
    }
  }
  return logs;
}
