// The program without a window, run as an operator runs it: against the real daemon in a
// private home (its unit folders in the home), with recording systemctl and loginctl on
// PATH and an empty process table; and its refusals.
#include <QProcess>
#include <QProcessEnvironment>
#include <string>

#include "ServerConfigTestSupport.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "foundation/StarterSettings.h"

namespace {

// Runs the built program as a child process and judges it by exit code, both output streams and
// what it leaves in the private home. The child gets no environment of its own from RunProgram, so
// the fixture's constructor sets the preferences and process table before any run. One test
// applies settings and reads them back, both through the program and from the settings file; the
// others check that a refusal comes before any tool or the daemon is run.
struct ProgramRun {
  // Stays -1 when the program did not start, ran out of time or crashed, so such a run never
  // passes for an expected 0, 1 or 2.
  int status = -1;
  QString out;
  QString err;
};

}  // namespace

class ServerConfigProgramTest : public ServerConfigTest {
 protected:
  ServerConfigProgramTest() {
    // The daemon's units go to the home's folder, never the machine's.
    std::filesystem::create_directories(mHome.ConfigDirs() + "/kestrun");
    KsWriteFileAtomic(mHome.ConfigDirs() + "/kestrun/com.velmordev.KestrunPro.prefs",
                      "SystemUnitFolder = string:" + SystemUnitFolder() + "\n");
    // The table starts empty, so a run reports "Not running" until a test adds a process folder to
    // it.
    mEnvironment.Set("KS_SERVERCONFIG_PROC", Proc());
  }

  // Blocks until the program ends, for at most 90 seconds after its start. On a failed start or a
  // timeout the output is left empty too.
  ProgramRun RunProgram(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(KS_SERVERCONFIG_PROGRAM, arguments);
    ProgramRun run;
    if (!process.waitForStarted(10000)) return run;
    process.write(input);
    // Closed even with no input, so that a program reading to the end of standard input does not
    // wait for more.
    process.closeWriteChannel();
    if (!process.waitForFinished(90000)) {
      // The wait after the kill collects the child before the QProcess goes out of scope.
      process.kill();
      process.waitForFinished(5000);
      return run;
    }
    // The exit code has no meaning after a crash.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
  }

  bool UnitThere() const {
    const std::string unit = std::string(kServerStarterLabel) + ".service";
    return std::filesystem::exists(SystemUnitFolder() + "/" + unit) ||
           std::filesystem::exists(UserUnitFolder() + "/" + unit);
  }
};

TEST_F(ServerConfigProgramTest, ApplyThroughTheRealDaemonIsReadBackByStatus) {
  const ProgramRun first = RunProgram(
      {"--apply", "--start-mode", "1", "--port", "50123", "--login", "admin", "--password-stdin"},
      "s3cret word\n");
  ASSERT_EQ(first.status, 0) << first.err.toStdString();

  StarterSettings settings;
  settings.ReadStarterSettings(true, false, StarterSettings::CheckOnly);
  // A single port is kept as a range with equal ends: 50123 to 50123.
  EXPECT_EQ(settings.StarterPortRangeFirst, 50123);
  EXPECT_EQ(settings.StarterPortRangeLast, 50123);
  ASSERT_EQ(settings.Users.size(), 1u);
  EXPECT_EQ(settings.Users[0].Name, "admin");
  EXPECT_TRUE(settings.Users[0].Admin);
  EXPECT_FALSE(settings.Users[0].PasswordHashSHA3_512.empty());
  EXPECT_FALSE(settings.DisableLaunchAtStartup);
  EXPECT_TRUE(UnitThere()) << "the daemon wrote no unit";

  // root's daemon registers its system unit for start at login too, so it shows at boot.
  const bool system = std::filesystem::exists(SystemUnitFolder() + "/" +
                                              std::string(kServerStarterLabel) + ".service");
  // Mode 1 was asked for, but a unit in the system folder reads back as 2.
  const QString mode = system ? "2" : "1";
  const ProgramRun status = RunProgram({"--status"});
  EXPECT_EQ(status.status, 0) << status.err.toStdString();
  EXPECT_EQ(status.out, "Not running\nmode: " + mode + "\nport: 50123\n");
  // Applying prints the same text that a later status run prints.
  EXPECT_EQ(first.out, status.out);

  // No login is given here, so the stored user has to survive the change; the user count below
  // checks it.
  const ProgramRun off = RunProgram({"--apply", "--start-mode", "0", "--port", "variable"});
  ASSERT_EQ(off.status, 0) << off.err.toStdString();
  EXPECT_FALSE(UnitThere()) << "the daemon left its unit";
  const ProgramRun after = RunProgram({"--status"});
  EXPECT_EQ(after.out, "Not running\nmode: 0\nport: variable\n");
  // A fresh object, so nothing from the first reading can satisfy the checks.
  StarterSettings again;
  again.ReadStarterSettings(true, false, StarterSettings::CheckOnly);
  EXPECT_TRUE(again.DisableLaunchAtStartup);
  ASSERT_EQ(again.Users.size(), 1u) << "the administrator went";
}

TEST_F(ServerConfigProgramTest, QuestionsAndWrongCommandLinesDoNothing) {
  WriteSettings(OneUser());
  // A daemon of this user seen running.
  std::filesystem::create_directories(Proc() + "/77");
  // Only the first of the four ids, the real one, is set to this user's.
  KsWriteFileAtomic(Proc() + "/77/status", "Uid:\t" + std::to_string(getuid()) + "\t0\t0\t0\n");
  // Creating the link does not check its target, so no program has to be installed there.
  std::filesystem::create_symlink("/opt/kestrun/KSServerStarter", Proc() + "/77/exe");
  struct Row {
    QStringList arguments;
    int status;
    const char* err;  // a part of standard error
  };
  // The first three rows are well-formed and stopped by the running daemon, with status 1; the
  // other four fail on their arguments alone, with status 2.
  const Row rows[] = {
      {{"--stop"}, 1, "Do you really want to force-quit Kestrun Server, and all running indices?"},
      {{"--start"}, 1, "You should first force-quit all currently running indices"},
      {{"--apply", "--start-mode", "1"}, 1, "stop it before applying"},
      {{"--status", "--stop"}, 2, "only one of"},
      {{"--apply", "--login", "admin"}, 2, "go together"},
      {{"--status", "--port", "80"}, 2, "go with --apply"},
      {{"--apply", "--start-mode", "3"}, 2, "0, 1 or 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.join(' ').toStdString());
    const ProgramRun run = RunProgram(row.arguments);
    EXPECT_EQ(run.status, row.status);
    EXPECT_TRUE(run.err.contains(row.err)) << run.err.toStdString();
    // The records are not cleared between rows, so a call made by one row fails the later ones as
    // well.
    EXPECT_TRUE(Calls().empty()) << "a tool was run";
    EXPECT_FALSE(std::filesystem::exists(DataFolder() + "/KestrunStarter.log"))
        << "the daemon was run";
    if (row.status == 1) {
      EXPECT_TRUE(run.out.startsWith("Running (no active index)\n"));
    }
  }
}

TEST_F(ServerConfigProgramTest, AnEmptyLoginNameIsRefusedWithNothingRun) {
  WriteSettings(OneUser());
  // Both login options are present, so the rule that they go together is met and the empty name
  // itself is refused, with status 1 and not 2.
  const ProgramRun run = RunProgram({"--apply", "--login", "", "--password-stdin"}, "x\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.contains("The Login Name should not be empty")) << run.err.toStdString();
  EXPECT_FALSE(std::filesystem::exists(DataFolder() + "/KestrunStarter.log"));
}
