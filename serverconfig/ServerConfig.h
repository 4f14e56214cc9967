// ServerConfig: what the server configuration window and its command-line form both
// drive. It reads the daemon's settings (never writes them), finds how the daemon starts
// from its systemd units and the user's linger, sees which of this user's daemon and
// indexer processes run, and applies the operator's choices by running the daemon itself
// with its options, bounded in time. Start and stop go through systemd when a unit of ours
// is there; the processes signalled are only this user's, found by their executable's name.
//
// Questions go through the shared alert presenter (admin/ui Alerts), so the window shows
// them and the command line answers them.
//
// Main thread only: runs of the daemon and of systemctl wait in a local event loop, so a
// window stays responsive while they run.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <vector>

#include "runtime/StartupRegistration.h"

// The label of the daemon's units ("<label>.service") and of the older version's.
inline constexpr char kServerStarterLabel[] = "com.velmordev.kestrun.serverstarter";
inline constexpr char kOlderServerStarterLabel[] = "com.velmordev.kestrun.starter";

// Where the configuration looks: each a parameter so that tests give fixtures.
struct ServerConfigPlaces {
  QString daemon;                                    // the daemon's program
  QString procRoot = "/proc";                        // the process table
  QString lingerFolder = "/var/lib/systemd/linger";  // one file per lingering user
  KsStartupUnitFolders units;                        // where the daemon writes its units
  uid_t uid = 0;                                     // this user
  QString userName;
  // The domain of this application's own preferences (what it turned on itself).
  QString preferencesDomain = "com.velmordev.KSServerConfig";

  // The machine's places for this user; the daemon is "KSServerStarter" beside this
  // program. For tests, the variables KS_SERVERCONFIG_DAEMON and KS_SERVERCONFIG_PROC name
  // another daemon and process table, and the system unit folder is the daemon's own
  // preference "SystemUnitFolder" when set.
  static ServerConfigPlaces ForThisProgram();
};

// This user's daemon and indexer processes, by the exact name of their executable (the
// process's "comm" keeps 15 characters only and may be set by anyone).
struct ServerProcesses {
  std::vector<pid_t> starters;
  std::vector<pid_t> indexers;
  bool StarterRunning() const { return !starters.empty(); }
  int ActiveIndices() const { return int(indexers.size()); }
};
ServerProcesses ScanServerProcesses(const QString& procRoot, uid_t uid);

// "Running" or "Not running" and the count of active indices.
QString ServerStatusLine(bool starterRunning, int activeIndices);

// The help text of a start mode (0 none, 1 at login, 2 at boot) for userName (left
// unformatted when empty). root: the daemon runs as root, whose rule is its system unit,
// started at boot, for both modes 1 and 2 when systemUnitPossible (no user but root can
// change its program), else root's user unit, started at root's login, for both.
QString RunModeHelpText(int mode, const QString& userName, bool root, bool systemUnitPossible);

// The window's choices.
struct ServerControls {
  bool startAutomatically = false;
  bool atBoot = false;  // at boot rather than at login
  bool fixedPort = false;
  QString portText;
  bool addUser = false;
  QString loginName;
  QString password;
  bool resetCertificate = false;
  // 0 none, 1 at login, 2 at boot.
  int StartMode() const { return !startAutomatically ? 0 : atBoot ? 2 : 1; }
};

// Which controls can be used: R the daemon runs, C the choices changed since the last
// load or apply.
struct ControlStates {
  bool startAutomatically, atBoot, portChoice, portField, addUser, loginFields, resetCertificate,
      applyNoteShown, revert, apply, start, stop;
};
ControlStates EnabledControls(const ServerControls& controls, bool starterRunning,
                              int activeIndices, bool changed);

// The daemon's command line for the choices, and what goes on its standard input. refusal
// is set, and nothing is to be run, when the choices cannot be applied.
struct DaemonRun {
  QStringList arguments;
  QByteArray input;  // the encrypted password's line, when a login is given
  QString refusal;
};
DaemonRun DaemonRunFor(const ServerControls& controls);

struct IndexSource {
  QString name;
  QString path;  // the index folder
};

class ServerConfig {
 public:
  static constexpr int kApplySeconds = 60;
  static constexpr int kStopSeconds = 10;

  explicit ServerConfig(ServerConfigPlaces places);

  // Reads the settings, finds the start mode and sets the controls from them; then checks
  // what runs.
  void Load();
  // Scans the processes again.
  void CheckRunning();

  const ServerControls& Controls() const { return mControls; }
  // An edit of the choices: they count as changed from now on.
  void SetControls(const ServerControls& controls);
  void Revert();

  bool Changed() const { return mChanged; }
  bool ModeInvalid() const { return mModeInvalid; }
  int FoundMode() const { return mFoundMode; }
  const ServerProcesses& Processes() const { return mProcesses; }
  QString StatusLine() const;
  ControlStates Enabled() const;
  const std::vector<IndexSource>& Sources() const { return mSources; }
  int PortRangeFirst() const { return mPortFirst; }
  int PortRangeLast() const { return mPortLast; }
  const ServerConfigPlaces& Places() const { return mPlaces; }
  // The help text of mode for this user and this daemon.
  QString RunModeHelp(int mode) const;

  // Each action answers whether it was done; report says why not, or what went wrong.
  // Apply runs the daemon with the choices (refused while it runs), then sets linger, then
  // loads.
  bool Apply(QString& report);
  // Asks first when anything runs (force-quit and restart, cancel, start anyway).
  bool Start(QString& report);
  // Asks first; stops the unit when it is active, then ends this user's processes.
  bool Stop(QString& report);

  // The daemon's log, and the existing logs of the index at position index: indexer (the
  // benchmark and indexer logs), crawler, extractors and their file lists (numbered from 1
  // up to the first missing one, at most 127).
  QString StarterLogPath() const;
  QStringList IndexLogs(size_t index, bool indexer, bool crawler, bool extractors,
                        bool extractorFiles) const;

 private:
  void FindStartMode(bool disableLaunchAtStartup);
  bool RegistrationCurrent(const KsStartupUnitFile& unit, bool forSystem) const;
  bool Lingering() const;
  void UpdateLinger(int mode, QString& report);
  // The unit to start or stop: 1 system, 2 user, 0 none.
  int UnitKind() const;
  void EndProcesses();

  ServerConfigPlaces mPlaces;
  ServerControls mControls;
  std::vector<IndexSource> mSources;
  ServerProcesses mProcesses;
  int mFoundMode = 0;
  bool mModeInvalid = false;
  bool mChanged = false;
  int mPortFirst = 0;
  int mPortLast = 0;
};

// Runs program with arguments, input on its standard input, for at most seconds, in a
// process group of its own; past that the group is stopped (SIGTERM, then SIGKILL). Answers its
// exit status, or -1 with report set when it could not start, crashed or was stopped.
int RunBounded(const QString& program, const QStringList& arguments, const QByteArray& input,
               int seconds, QString& report);
// A tool found on PATH, or empty.
QString FindTool(const QString& name);
