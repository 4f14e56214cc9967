// Start and stop: through systemctl when a unit of ours is there, else the daemon itself;
// the question when something runs; SIGTERM to this user's processes of ours only.
#include <QProcess>
#include <csignal>
#include <string>

#include "ServerConfigTestSupport.h"
#include "support/WaitUntil.h"
#include "ui/Alerts.h"

namespace {

// Drives the configuration's start and stop inside the test process, with systemctl and the daemon
// only recorded but with real processes to signal. Each row clears the records, sets up units or
// processes, answers the question by button position, and then compares the recorded calls with
// the processes that ended. The user id given to the configuration decides whose the processes are
// taken to be; they really belong to the user running the tests.
const QString kUnit = QString(kServerStarterLabel) + ".service";

// Whether the process ended within the time; it may have been collected already while the
// configuration waited.
bool Ends(QProcess* process, int milliseconds) {
  // The state is looked at first because waitForFinished returns false for a process that has
  // already ended.
  return process->state() == QProcess::NotRunning || process->waitForFinished(milliseconds);
}

}  // namespace

class ServerConfigRunTest : public ServerConfigTest {
 protected:
  // Runs before the base class's members are destroyed, so no process is left running from the
  // private home when that goes.
  ~ServerConfigRunTest() override {
    for (QProcess* process : mProcesses) {
      process->kill();
      process->waitForFinished(5000);
      delete process;
    }
  }

  void PlaceUnit(bool forSystem) {
    const std::string folder = forSystem ? SystemUnitFolder() : UserUnitFolder();
    std::filesystem::create_directories(folder);
    KsWriteFileAtomic(folder + "/" + kUnit.toStdString(),
                      KsStartupUnitText(Daemon(), {"-launcher", "launchd"}, forSystem), 0644);
  }

  // A real process whose executable is named name, listed in the fixture process table.
  QProcess* RunNamed(const std::string& name) {
    const std::string folder = mHome.Root() + "/programs";
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/" + name;
    // A copy, since a link would show up in /proc under the name of its target. It is made once
    // for each name, as copy_file fails on an existing file.
    if (!std::filesystem::exists(program)) std::filesystem::copy_file("/bin/sleep", program);
    auto* process = new QProcess;
    mProcesses.push_back(process);
    // Sleeps for 30 seconds, longer than the 10 seconds a test waits for an end, so running out
    // cannot pass for having been stopped.
    process->start(QString::fromStdString(program), {"30"});
    EXPECT_TRUE(process->waitForStarted(5000));
    const std::string pid = std::to_string(process->processId());
    // The link points at the live /proc entry and leads nowhere once the process is gone, so ended
    // processes drop out of the table by themselves.
    std::filesystem::create_symlink("/proc/" + pid, Proc() + "/" + pid);
    return process;
  }

  std::vector<QProcess*> mProcesses;
};

TEST_F(ServerConfigRunTest, StartGoesThroughTheUnitOrStartsTheDaemon) {
  struct Row {
    const char* what;
    int unit;  // 0 none, 1 system, 2 user
    QStringList call;
  };
  const Row rows[] = {
      {"the user unit", 2, {"systemctl", "--user", "start", kUnit}},
      {"the system unit", 1, {"systemctl", "start", kUnit}},
      {"no unit", 0, {"KSServerStarter"}},
  };
  WriteSettings(OneUser());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClearRecords();
    // Both folders go, so a unit placed by an earlier row cannot decide this one.
    std::filesystem::remove_all(SystemUnitFolder());
    std::filesystem::remove_all(UserUnitFolder());
    if (row.unit != 0) PlaceUnit(row.unit == 1);
    AnsweringPresenter presenter(0);
    ServerConfig config(Places());
    QString report;
    EXPECT_TRUE(config.Start(report)) << report.toStdString();
    // The daemon is started detached: its record comes when it runs.
    EXPECT_TRUE(WaitUntil([&] { return !Calls().empty(); }, 10));
    // The exact list: with a unit the daemon is not started as well, and without one it gets no
    // arguments.
    EXPECT_EQ(Calls(), std::vector<QStringList>{row.call});
    EXPECT_TRUE(presenter.titles.isEmpty()) << "asked with nothing running";
  }
}

TEST_F(ServerConfigRunTest, StartAsksWhenSomethingRuns) {
  WriteSettings(OneUser());
  PlaceUnit(false);
  struct Row {
    int button;  // force-quit and restart, cancel, start
    bool started;
    bool stopped;
  };
  // Cancel returns false and starts nothing, plain start leaves the indexer running, and only
  // force-quit ends it. The indexers of the first two rows are not killed here, so the last row
  // finds them in the table too.
  for (const Row& row : {Row{1, false, false}, Row{2, true, false}, Row{0, true, true}}) {
    SCOPED_TRACE(row.button);
    ClearRecords();
    QProcess* indexer = RunNamed("KSServerFileIndexer");
    AnsweringPresenter presenter(row.button);
    // The default id of the places would make the indexer another user's.
    ServerConfig config(Places(getuid()));
    QString report;
    EXPECT_EQ(config.Start(report), row.started) << report.toStdString();
    EXPECT_EQ(presenter.titles,
              QStringList{"You should first force-quit all currently running indices"});
    const std::vector<QStringList> calls = Calls();
    // Only the last call is compared, as stopping first may record calls of its own.
    EXPECT_EQ(
        !calls.empty() && calls.back() == (QStringList{"systemctl", "--user", "start", kUnit}),
        row.started);
    EXPECT_EQ(Ends(indexer, row.stopped ? 10000 : 200), row.stopped);
  }
}

TEST_F(ServerConfigRunTest, StopEndsTheUnitAndThisUsersProcessesOnly) {
  WriteSettings(OneUser());
  PlaceUnit(false);
  struct Row {
    const char* what;
    int button;  // force-quit, cancel
    // Set as KS_UNIT_ACTIVE: "0" for an active unit and "3" for an inactive one, like systemctl's
    // own exit status.
    const char* active;
    bool ownProcesses;  // the processes are this user's
    std::vector<QStringList> calls;
    bool ended;
  };
  const QStringList isActive = {"systemctl", "--user", "is-active", "--quiet", kUnit};
  // Cancelling comes before even the is-active question. The stop call is made only for an active
  // unit, but the processes are signalled either way; the recorded stop ends nothing by itself.
  const Row rows[] = {
      {"cancelled", 1, "0", true, {}, false},
      {"an active unit", 0, "0", true, {isActive, {"systemctl", "--user", "stop", kUnit}}, true},
      {"an inactive unit", 0, "3", true, {isActive}, true},
      {"another user's processes", 0, "3", false, {isActive}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClearRecords();
    mEnvironment.Set("KS_UNIT_ACTIVE", row.active);
    QProcess* starter = RunNamed("KSServerStarter");
    QProcess* indexer = RunNamed("KSServerFileIndexer");
    // Carries our name but is not ours: never signalled.
    QProcess* lookalike = RunNamed("KSServerStarterX");
    AnsweringPresenter presenter(row.button);
    ServerConfig config(Places(row.ownProcesses ? getuid() : getuid() + 1000));
    QString report;
    // The result follows the answer, not the outcome: in the last row it is true though both
    // processes live on.
    EXPECT_EQ(config.Stop(report), row.button == 0) << report.toStdString();
    EXPECT_EQ(Calls(), row.calls);
    const int wait = row.ended ? 10000 : 200;
    EXPECT_EQ(Ends(starter, wait), row.ended);
    EXPECT_EQ(Ends(indexer, wait), row.ended);
    EXPECT_FALSE(Ends(lookalike, 200));
    // Claims something only for rows that end the processes: the starter must then be gone from
    // the table.
    EXPECT_FALSE(config.Processes().StarterRunning() && row.ended);
    // Survivors would be found by the next row. The objects stay in mProcesses, and the destructor
    // deletes them.
    for (QProcess* process : {starter, indexer, lookalike}) {
      process->kill();
      process->waitForFinished(5000);
    }
  }
}
