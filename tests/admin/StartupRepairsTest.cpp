// The start-up repairs: the old logs deleted once, the unit folder made its user's alone to
// change, the daemon of another installation found by the engine and stopped by the app
// (real processes: a copy of a small program named KSServerStarter), and the copy run from
// a disk image told apart by the mount table.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QFileInfo>

#include "AdminTestSupport.h"
#include "app/AppPaths.h"
#include "app/SearchCenterController.h"
#include "app/StartupRepairs.h"
#include "support/PrivateHome.h"
#include "support/UnprivilegedUser.h"
#include "support/WaitUntil.h"
#include "ui/Defaults.h"
#include "ui/UnitFolderChecks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using admin_test::ScriptedPresenter;

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct stat StatusOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status;
}

mode_t ModeOf(const std::string& path) { return StatusOf(path).st_mode & 07777; }

TEST(StartupRepairs, OldLogsAreDeletedOnceAndOnlyTheirs) {
  struct Row {
    const char* name;
    bool deleted;
  };
  const Row rows[] = {
      {"KestrunCrawler.log", true},
      {"KestrunCrawlerOnly.log", true},
      {"KestrunIndexer 3.log", true},
      {"KestrunIndexer temp.log", false},  // not one of theirs
      {"KestrunCrawler.log.gz", false},    // another extension
      {"KestrunIndexer.LOG", false},
      {"kestruncrawler.log", false},  // the names as they were written
      {"OldKestrunCrawler.log", false},
      {"Kestrun Admin.log", false},
  };
  PrivateHome home;
  Defaults defaults(QString::fromStdString(home.Root() + "/defaults.conf"));
  const std::string folder = home.Root() + "/logs";
  for (const Row& row : rows) WriteText(folder + "/" + row.name, "log\n");
  cleanupOldLogFiles(defaults, QString::fromStdString(folder));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(folder + "/" + row.name), !row.deleted);
  }
  EXPECT_TRUE(defaults.Bool("OldLogsCleanedUp"));

  // Once done, never again: a log of that name written since stays.
  WriteText(folder + "/KestrunCrawler.log", "new\n");
  cleanupOldLogFiles(defaults, QString::fromStdString(folder));
  EXPECT_TRUE(fs::exists(folder + "/KestrunCrawler.log"));

  // A missing folder is done with as well.
  Defaults fresh(QString::fromStdString(home.Root() + "/fresh.conf"));
  cleanupOldLogFiles(fresh, QString::fromStdString(home.Root() + "/no such folder"));
  EXPECT_TRUE(fresh.Bool("OldLogsCleanedUp"));
  EXPECT_FALSE(fs::exists(home.Root() + "/no such folder"));
}

TEST(StartupRepairs, TheUnitFolderAndUnitBecomeTheirUsersAloneToChange) {
  struct Row {
    const char* what;
    mode_t folderMode;
    mode_t unitMode;  // 0: no unit
    mode_t folderAfter;
    mode_t unitAfter;
  };
  const Row rows[] = {
      {"a folder others may write", 0775, 0644, 0755, 0644},
      {"all set right", 0755, 0644, 0755, 0644},
      {"a unit everyone may write", 0700, 0666, 0700, 0644},
      {"a unit its owner may not write", 0755, 0466, 0755, 0644},
      {"a folder its owner may not search", 0655, 0600, 0755, 0600},
      {"no unit", 0777, 0, 0755, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PrivateHome home;
    // The folders of this user's session, as systemd finds them.
    const std::string folder = home.ConfigHome() + "/systemd/user";
    const std::string unit = folder + "/" + kServerStarterUnitLabel + ".service";
    fs::create_directories(folder);
    if (row.unitMode != 0) {
      WriteText(unit, "[Unit]\n");
      chmod(unit.c_str(), row.unitMode);
    }
    chmod(folder.c_str(), row.folderMode);
    const struct stat before = StatusOf(folder);
    EXPECT_TRUE(RepairUnitPermissions(geteuid()).isEmpty());
    EXPECT_EQ(ModeOf(folder), row.folderAfter);
    if (row.folderMode == row.folderAfter) {
      // Left alone, not set again to what it was.
      EXPECT_EQ(StatusOf(folder).st_ctim.tv_nsec, before.st_ctim.tv_nsec);
      EXPECT_EQ(StatusOf(folder).st_ctim.tv_sec, before.st_ctim.tv_sec);
    }
    if (row.unitMode != 0)
      EXPECT_EQ(ModeOf(unit), row.unitAfter);
    else
      EXPECT_FALSE(fs::exists(unit)) << "a missing unit is not made";
  }

  // Nothing at all: nothing is made and nothing is said.
  PrivateHome empty;
  EXPECT_TRUE(RepairUnitPermissions(geteuid()).isEmpty());
  EXPECT_FALSE(fs::exists(empty.ConfigHome() + "/systemd"));

  // Another user's paths cannot be given back without root: said, never changed.
  PrivateHome other;
  const QStringList paths = UserUnitPaths(QString::fromStdString(other.Root() + "/units"));
  fs::create_directories(paths[0].toStdString());
  WriteText(paths[1].toStdString(), "[Unit]\n");
  chmod(paths[0].toStdString().c_str(), 0777);
  chmod(paths[1].toStdString().c_str(), 0666);
  const QStringList problems = RepairUnitPermissions(paths, geteuid() + 1000);
  ASSERT_EQ(problems.size(), 2);
  EXPECT_TRUE(problems[0].contains(paths[0]));
  EXPECT_EQ(ModeOf(paths[0].toStdString()), mode_t(0777));
  EXPECT_EQ(ModeOf(paths[1].toStdString()), mode_t(0666));
}

// A copy of a small program under the name given, started with its argument; the test
// collects it.
pid_t StartCopy(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  chmod(path.c_str(), 0755);
  std::string program = path;
  std::string seconds = "30";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
  // Until it runs the program: before, its executable is still this test's.
  WaitUntil([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename() ==
           fs::path(path).filename();
  });
  return pid;
}

// Whether the child ended by SIGTERM within the wait; a child still running is killed.
bool EndedByTerm(pid_t pid) {
  int status = 0;
  if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

void RecordDaemon(const PrivateHome& home, int32_t pid) {
  WriteText(home.DataHome() + "/Kestrun Server/Kestrun Starter Settings.kssstg",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings><StarterPID>" +
                std::to_string(pid) + "</StarterPID><StarterCurrentPort>" +
                std::to_string(admin_test::ClosedPort()) + "</StarterCurrentPort></Settings>\n");
}

TEST(StartupRepairs, OnlyTheRecordedDaemonOfAnotherInstallationIsStopped) {
  enum class Case { kOther, kOurs, kUpdatedInPlace, kOtherName, kDead, kNoLocalStarter };
  struct Row {
    const char* what;
    Case which;
    bool stale;
  };
  const Row rows[] = {
      {"another installation's daemon", Case::kOther, true},
      {"the daemon this engine launches", Case::kOurs, false},
      {"ours, replaced on disk since it started", Case::kUpdatedInPlace, true},
      {"the recorded pid runs another program", Case::kOtherName, false},
      {"the recorded daemon has ended", Case::kDead, false},
      {"an engine without the local starter", Case::kNoLocalStarter, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PrivateHome home;
    const std::string other = home.Root() + "/older/KSServerStarter";
    const std::string ours = home.Root() + "/bin/KSServerStarter";
    const std::string program = row.which == Case::kOtherName ? home.Root() + "/older/KSIndexer"
                                : row.which == Case::kOurs || row.which == Case::kUpdatedInPlace
                                    ? ours
                                    : other;
    const pid_t pid = StartCopy(program);
    ASSERT_GT(pid, 0);
    if (row.which == Case::kUpdatedInPlace) {
      // An update puts a new file in place; the old one runs on, marked deleted.
      fs::remove(ours);
      fs::copy_file("/bin/sleep", ours);
    }
    bool reaped = false;
    if (row.which == Case::kDead) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      reaped = true;
    }
    RecordDaemon(home, int32_t(pid));

    KSSearchCenterRef center =
        KSInitSearchCenter(nullptr, nullptr, true, row.which != Case::kNoLocalStarter, 1);
    if (row.which != Case::kNoLocalStarter) KSSetLocalStarterProgram(center, ours.c_str());
    uint8_t stale = 7;
    KSReadSearchCenterSettings(center, (home.Root() + "/engine.prefs").c_str(), &stale);
    EXPECT_EQ(stale, row.stale ? 1 : 0);
    const std::string log = home.Root() + "/engine.log";
    KSSetLogPath(center, log.c_str());
    if (row.which != Case::kNoLocalStarter) {
      const char* found = nullptr;
      const int32_t stalePid = KSGetStaleLocalStarter(center, &found);
      EXPECT_EQ(stalePid, row.stale ? int32_t(pid) : 0);
      EXPECT_EQ(std::string(found), row.stale ? fs::weakly_canonical(program).string() : "");
      EXPECT_EQ(killStarterAndCrawler(center), row.stale);
    }
    KSReleaseSearchCenter(center);
    const std::string logged = ReadText(log);
    const std::string line = "stopping the daemon of another installation (pid " +
                             std::to_string(pid) + ", " + fs::weakly_canonical(program).string() +
                             ")";
    EXPECT_EQ(logged.find(line) != std::string::npos, row.stale) << logged;
    if (!reaped) {
      if (row.stale) {
        EXPECT_TRUE(EndedByTerm(pid));
      } else {
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "a process that is not ours to stop ended";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
}

TEST(StartupRepairs, ThePidIsCheckedAgainBeforeTheSignal) {
  PrivateHome home;
  const std::string other = home.Root() + "/older/KSServerStarter";
  const pid_t pid = StartCopy(other);
  ASSERT_GT(pid, 0);
  RecordDaemon(home, int32_t(pid));
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, true, 1);
  uint8_t stale = 0;
  KSReadSearchCenterSettings(center, (home.Root() + "/engine.prefs").c_str(), &stale);
  EXPECT_EQ(stale, 1);
  // It ends between the engine's look and the stop: nothing is signalled.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(killStarterAndCrawler(center));
  KSReleaseSearchCenter(center);
}

// The start-up itself: the engine is told which daemon is ours, and another installation's
// is gone before ours is launched; ours, already running, is left to be connected to.
TEST(StartupRepairs, TheStartStopsTheDaemonOfAnotherInstallationButNotOurs) {
  for (const bool ours : {false, true}) {
    SCOPED_TRACE(ours ? "our daemon" : "another installation's");
    PrivateHome home;
    ScriptedPresenter presenter;
    const std::string program = home.Root() + (ours ? "/bin" : "/older") + "/KSServerStarter";
    const pid_t pid = StartCopy(program);
    ASSERT_GT(pid, 0);
    // Collected as soon as it ends, as a daemon that is not our child would be.
    std::atomic<bool> collected{false};
    int status = 0;
    std::thread collector([&] {
      waitpid(pid, &status, 0);
      collected = true;
    });
    RecordDaemon(home, int32_t(pid));
    qputenv("KESTRUN_SERVER_STARTER",
            QByteArray::fromStdString(home.Root() + "/bin/KSServerStarter"));
    Defaults defaults(AdminDefaultsPath());
    {
      SearchCenterController controller(defaults);
      controller.WillFinishLaunching();
      EXPECT_EQ(collected.load(), !ours) << "when the start-up is over";
      controller.WillTerminate();
    }
    qunsetenv("KESTRUN_SERVER_STARTER");
    const bool ended = WaitUntil([&] { return collected.load(); }, ours ? 0.3 : 5.0);
    if (!ended) kill(pid, SIGKILL);
    collector.join();
    EXPECT_EQ(ended, !ours);
    if (!ours) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
    const std::string log = ReadText(AdminLogPath().toStdString());
    const std::string line = "stopping the daemon of another installation (pid " +
                             std::to_string(pid) + ", " + fs::weakly_canonical(program).string() +
                             ")";
    EXPECT_EQ(log.find(line) != std::string::npos, !ours) << log;
  }
}

// What belongs to another user can only be made as root: the tests run as root in CI.
TEST(StartupRepairs, AnotherUsersUnitFolderIsLoggedAndItsDaemonLeftAlone) {
  if (!test_support::RunningAsRoot()) GTEST_SKIP() << "another user's files need root";
  {
    PrivateHome home;
    ScriptedPresenter presenter;
    const std::string folder = home.ConfigHome() + "/systemd/user";
    fs::create_directories(folder);
    chmod(folder.c_str(), 0777);
    test_support::HandToNobody(home.ConfigHome() + "/systemd");
    qputenv("KESTRUN_SERVER_STARTER",
            QByteArray::fromStdString(home.Root() + "/none/KSServerStarter"));
    Defaults defaults(AdminDefaultsPath());
    {
      SearchCenterController controller(defaults);
      controller.WillFinishLaunching();
      controller.WillTerminate();
    }
    qunsetenv("KESTRUN_SERVER_STARTER");
    EXPECT_EQ(ModeOf(folder), mode_t(0777));
    const std::string log = ReadText(AdminLogPath().toStdString());
    EXPECT_NE(log.find(folder + " belongs to another user"), std::string::npos) << log;
  }
  {
    // Its daemon, named as ours and recorded in our daemon's settings, is not ours to stop.
    PrivateHome home;
    ScopedTempDir shared;
    chmod(shared.Path().c_str(), 0755);
    const std::string program = shared / "KSServerStarter";
    fs::copy_file("/bin/sleep", program);
    chmod(program.c_str(), 0755);
    const pid_t pid = test_support::StartProgramAsNobody(program, {"30"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitUntil([&] {
      std::error_code error;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program;
    }));
    RecordDaemon(home, int32_t(pid));
    KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, true, 1);
    uint8_t stale = 7;
    KSReadSearchCenterSettings(center, (home.Root() + "/engine.prefs").c_str(), &stale);
    EXPECT_EQ(stale, 0);
    EXPECT_FALSE(killStarterAndCrawler(center));
    KSReleaseSearchCenter(center);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "another user's process ended";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// The mount table of a machine where this test program lies on an image mounted from a
// loop device, or on the root disk.
std::string MountTable(const PrivateHome& home, bool onImage) {
  const QString folder = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
  std::string table = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  if (onImage)
    table +=
        "40 22 7:0 / " + folder.toStdString() + " ro,nosuid shared:5 - iso9660 /dev/loop0 ro\n";
  std::string path = home.Root() + "/mountinfo";
  WriteText(path, table);
  return path;
}

TEST(StartupRepairs, ACopyRunFromADiskImageAsksFirstAndQuitsAtOnceOnQuit) {
  struct Row {
    const char* what;
    bool onImage;
    int64_t answer;  // 1000 "Quit" (the default), 1001 "Continue"
    bool asked;
    bool starts;
  };
  const Row rows[] = {
      {"on the root disk", false, 1000, false, true},
      {"on an image, quit", true, 1000, true, false},
      {"on an image, continue", true, 1001, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PrivateHome home;
    ScriptedPresenter presenter;
    presenter.Answer(row.answer);
    // No daemon is started here: the launch at start-up finds no program.
    qputenv("KESTRUN_SERVER_STARTER",
            QByteArray::fromStdString(home.Root() + "/none/KSServerStarter"));
    Defaults defaults(AdminDefaultsPath());
    {
      SearchCenterController controller(defaults,
                                        QString::fromStdString(MountTable(home, row.onImage)));
      EXPECT_EQ(controller.RunningFromDiskImage(), row.onImage);
      ASSERT_EQ(presenter.shown.size(), row.asked ? 1u : 0u);
      if (row.asked) {
        EXPECT_EQ(presenter.shown[0].title, "Running Kestrun from a disk image");
        EXPECT_TRUE(presenter.shown[0].details.startsWith("This copy of Kestrun appears"));
        EXPECT_EQ(presenter.shown[0].buttons, (QStringList{"Quit", "Continue"}));
      }
      EXPECT_EQ(controller.QuitAtStart(), !row.starts);
      controller.WillFinishLaunching();
      // "Quit" leaves before anything of the start-up: no engine, no repairs.
      EXPECT_EQ(controller.Initialized(), row.starts);
      EXPECT_EQ(controller.SearchCenter() != nullptr, row.starts);
      EXPECT_EQ(defaults.Bool("OldLogsCleanedUp"), row.starts);
      controller.WillTerminate();
      EXPECT_EQ(controller.SearchCenter(), nullptr);
    }
    qunsetenv("KESTRUN_SERVER_STARTER");
  }
}

}  // namespace
