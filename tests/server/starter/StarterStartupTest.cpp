// The start at login or boot, end to end: the real daemon, copied into a folder of the
// row's choosing, runs with "-quit" and then serving, in a private home whose system unit
// folder is the sandbox's own. What it leaves is read back as systemd reads it:
// systemd-analyze verify and systemctl is-enabled, offline.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/StartupRegistration.h"
#include "server/starter/DaemonTestSupport.h"
#include "server/starter/StarterHome.h"
#include "server/starter/ToolProcess.h"
#include "support/WaitUntil.h"

namespace {

using namespace daemon_test;
namespace fs = std::filesystem;

// Names the unit that must stand in exactly the folder a row expects; kOlderUnit is the name that
// must be gone from both folders once the daemon has run.
constexpr char kUnit[] = "com.velmordev.kestrun.serverstarter.service";
constexpr char kOlderUnit[] = "com.velmordev.kestrun.starter.service";
// Serves as user and group id alike: Spawn drops to it, and the sandbox is handed to it so that
// the dropped daemon can still write there.
constexpr uid_t kNobody = 65534;

// Everything under a folder: kind, size, time and link target of each entry.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // A folder that is missing or cannot be read gives an empty or shorter map rather than an
  // exception, and an entry that vanishes before lstat is left out.
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    // lstat describes a link itself, so a link pointed elsewhere shows up as a change even when
    // both targets look alike.
    struct stat status = {};
    if (lstat(it->path().c_str(), &status) != 0) continue;
    // The nanoseconds matter: a file rewritten with the same length within one second still gets a
    // different fact.
    std::string fact = std::to_string(status.st_mode) + " " + std::to_string(status.st_size) + " " +
                       std::to_string(status.st_mtim.tv_sec) + "." +
                       std::to_string(status.st_mtim.tv_nsec);
    if (S_ISLNK(status.st_mode)) fact += " -> " + fs::read_symlink(it->path(), error).string();
    entries[it->path().string()] = fact;
  }
  return entries;
}

// A missing path and a path that is no link both give the empty string, so the comparison in
// CheckUnit fails with a message instead of throwing.
std::string LinkTargetAt(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// Prepared says what lies in the unit folders before the first run, Expected which single unit may
// be in place at the end. System and user units exclude each other, and kNone means that neither
// is left.
enum class Prepared { kNothing, kBothUnits, kOlderLabel, kForeignSystemUnit, kNoUserFolder };
enum class Expected { kSystem, kUser, kNone };

// One start of the daemon and its outcome. For a row that expects a unit, execStart must contain
// an "@", because CheckUnit replaces the first one without looking whether it was found.
struct Row {
  const char* label;
  bool asRoot;         // false: the daemon runs as another user
  std::string folder;  // where the program lies, below the home
  mode_t folderMode;
  const char* autostart;  // the "-quit" run's "-autostart" value
  bool settingsOff;       // the serving daemon is then told to stop starting at boot
  Prepared prepared;
  Expected expected;
  std::string execStart;  // the expected line, "@" standing for the program's folder
  const char* logged;     // what the log line says
};

// Holds the steps that the test strings together for each row: Prepare fills the unit folders,
// Spawn and WaitEnd run the daemon, FileDaemonMode reads its settings file, and CheckUnit judges
// what was left. Around them, SetUp and TearDown compare the machine's real unit folder, so a
// daemon that writes outside its private home fails the test even if the sandbox looks right.
class StarterStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { mEtcBefore = Snapshot("/etc/systemd/system"); }
  void TearDown() override {
    EXPECT_EQ(Snapshot("/etc/systemd/system"), mEtcBefore)
        << "the machine's own unit folder was changed";
  }

  // The variables of the private home, as the daemon and systemctl get them.
  static std::vector<std::string> Environment() {
    // Taken from the test process's own environment. A variable that is unset there is left out
    // rather than passed on empty, and nothing beyond these five names is inherited.
    std::vector<std::string> variables;
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name))
        variables.push_back(std::string(name) + "=" + value);
    }
    return variables;
  }

  // The program, as the given user, in its own process group; its output to a file.
  static pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
                     bool asRoot, const std::string& output) {
    // The pointers in argv and envp lead into the strings of words and variables, so neither
    // vector may change once its pointers are collected. All of this is built before the fork,
    // which leaves the child only system calls to make before execve.
    std::vector<std::string> words = arguments;
    words.insert(words.begin(), program);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = Environment();
    variables.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> envp;
    envp.reserve(variables.size() + 1);
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Only root can change its user. When the test itself runs as an ordinary user, the daemon
    // simply keeps that user, which already is not root.
    const bool drop = !asRoot && geteuid() == 0;
    const pid_t pid = fork();
    if (pid == 0) {
      // Parent and child both set the group, since either may run first after the fork. Whichever
      // comes first, the group exists by the time WaitEnd may have to signal it.
      setpgid(0, 0);
      // Opened before the user is dropped, so the file needs no rights of the lesser user.
      // Truncating means that a second run to the same file replaces the output of the first.
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      dup2(out, 1);
      dup2(out, 2);
      // The order is forced: after setuid the process may no longer change its groups. If a step
      // fails the child ends with 126 instead of running on as root; 127 means that execve failed.
      if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }

  static bool WaitEnd(pid_t pid, int& status, double seconds = 20) {
    // Polls without blocking, so that a daemon that never ends costs the given seconds at most.
    // The negative pid then kills the whole process group, children included, and the blocking
    // waitpid collects the daemon. This needs a pid from Spawn, which made it the leader of its
    // group.
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    return ended;
  }

  // Loads the file afresh on each call, independent of what the running daemon answers over its
  // connection; the test compares both with the same expected value.
  static bool FileDaemonMode(const StarterHome& home) {
    XMLTree settings(X::LoadFile(home.SettingsPath()));
    return Flag(settings.get(), "DaemonMode");
  }

  // Writes a unit file as the row wants it before the daemon runs.
  static void Prepare(const StarterHome& home, Prepared prepared, const std::string& program) {
    // Carries the daemon's own first line and the path of this row's program, the two marks that
    // set it apart from the foreign units prepared below.
    const std::string ours =
        std::string(kKsStartupUnitFirstLine) + "\n[Service]\nExecStart=\"" + program + "\"\n";
    auto place = [](const std::string& folder, const std::string& target, const char* unit,
                    const std::string& text) {
      // Creating the ".wants" folder also creates the unit folder above it, so this has to come
      // before the unit is written.
      fs::create_directories(folder + "/" + target + ".wants");
      KsWriteFileAtomic(folder + "/" + unit, text, 0644);
      // The link is relative and resolves from the ".wants" folder to the unit beside it, the same
      // form that CheckUnit expects of the daemon's own links.
      fs::create_symlink(std::string("../") + unit, folder + "/" + target + ".wants/" + unit);
    };
    switch (prepared) {
      case Prepared::kNothing:
        break;
      case Prepared::kBothUnits:
        place(home.SystemUnitFolder(), "multi-user.target", kUnit, ours);
        place(home.UserUnitFolder(), "default.target", kUnit, ours);
        break;
      case Prepared::kOlderLabel:
        place(home.SystemUnitFolder(), "multi-user.target", kOlderUnit, ours);
        place(home.UserUnitFolder(), "default.target", kOlderUnit, ours);
        // Of the same name but for another program: not ours to remove.
        KsWriteFileAtomic(
            home.UserUnitFolder() + "/other.service",
            std::string(kKsStartupUnitFirstLine) + "\n[Service]\nExecStart=/bin/true\n");
        break;
      case Prepared::kNoUserFolder:
        // Where the user's unit folder would be made lies a file: nothing can be written.
        KsWriteFileAtomic(home.ConfigHome() + "/systemd", "");
        break;
      case Prepared::kForeignSystemUnit:
        // It lacks the daemon's first line and has no link. CheckUnit compares this text byte for
        // byte, so both copies have to change together.
        KsWriteFileAtomic(home.SystemUnitFolder() + "/" + kUnit,
                          "# the administrator's own\n[Service]\nExecStart=/bin/true\n", 0644);
        break;
    }
  }

  // Called twice for each row, once per kind of unit, so that a unit in the wrong place is noticed
  // as well as a missing one. The folder comes in with its percent signs already doubled.
  void CheckUnit(const StarterHome& home, const Row& row, const std::string& folder, bool system,
                 bool expected) {
    SCOPED_TRACE(system ? "system unit" : "user unit");
    const std::string unitFolder = system ? home.SystemUnitFolder() : home.UserUnitFolder();
    const std::string path = unitFolder + "/" + kUnit;
    const std::string link =
        unitFolder + (system ? "/multi-user.target.wants/" : "/default.target.wants/") + kUnit;
    if (!expected) {
      if (row.prepared == Prepared::kForeignSystemUnit && system) {
        EXPECT_EQ(ReadText(path), "# the administrator's own\n[Service]\nExecStart=/bin/true\n");
      } else {
        // symlink_status does not follow links, so a link whose unit is gone still counts as a
        // leftover. A plain exists on the path would report it as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
      return;
    }
    const std::string text = ReadText(path);
    EXPECT_EQ(text.substr(0, text.find('\n')), kKsStartupUnitFirstLine);
    std::string execStart = row.execStart;
    // A folder ending in "/dir with 100%% sure" gives ExecStart="…/dir with 100%%
    // sure/KSServerStarter" "-launcher" "launchd".
    execStart.replace(execStart.find('@'), 1, folder);
    // The line breaks on both sides demand the whole line; further arguments after the expected
    // ones would fail here.
    EXPECT_NE(text.find("\n" + execStart + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nKillMode=process\n"), std::string::npos) << text;
    EXPECT_NE(text.find(system ? "\nWantedBy=multi-user.target\n" : "\nWantedBy=default.target\n"),
              std::string::npos)
        << text;
    // Checks both directions at once: the system unit must have this line and the user unit must
    // not.
    EXPECT_EQ(system, text.find("\nAfter=network-online.target\n") != std::string::npos) << text;
    struct stat status = {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask removes the file type and keeps the permission bits along with set-user, set-group
    // and sticky, so none of those may be set either.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(LinkTargetAt(link), std::string("../") + kUnit);

    std::vector<std::string> verify = {"/usr/bin/systemd-analyze"};
    if (!system) verify.push_back("--user");
    verify.insert(verify.end(), {"verify", path});
    const tool_process::Result verified = tool_process::Run(verify, Environment());
    EXPECT_EQ(verified.status, 0) << verified.output;
    const tool_process::Result enabled =
        system ? tool_process::Run(
                     {"/usr/bin/systemctl", "--root=" + home.SystemRoot(), "is-enabled", kUnit})
               : tool_process::Run({"/usr/bin/systemctl", "--user", "is-enabled", kUnit},
                                   Environment());
    // The output holds standard error too, so a warning from systemctl fails this even when the
    // unit is enabled. The system unit is found through --root, the user unit through the
    // variables of the private home.
    EXPECT_EQ(enabled.output, "enabled\n");
  }

  std::map<std::string, std::string> mEtcBefore;
};

TEST_F(StarterStartupTest, TheDaemonKeepsItsUnitsInLineWithItsSettings) {
  const std::string plain = "ExecStart=\"@/KSServerStarter\" \"-launcher\" \"launchd\"";
  const Row rows[] = {
      {"root, a safe folder", true, "bin", 0755, "1", false, Prepared::kNothing, Expected::kSystem,
       plain, "start at boot: system unit"},
      {"root, a folder anybody can change", true, "open", 0777, "1", false, Prepared::kNothing,
       Expected::kUser, plain, "open can be changed by users other than root"},
      {"not root", false, "bin", 0755, "1", false, Prepared::kNothing, Expected::kUser, plain,
       "not written: the daemon does not run as root"},
      {"-autostart 0 removes both", true, "bin", 0755, "0", false, Prepared::kBothUnits,
       Expected::kNone, plain, "start at login or boot off: system unit"},
      {"the settings turn it off", true, "bin", 0755, "1", true, Prepared::kNothing,
       Expected::kNone, plain, "start at login or boot off: system unit"},
      {"older label", true, "bin", 0755, "1", false, Prepared::kOlderLabel, Expected::kSystem,
       plain, "start at boot: system unit"},
      {"a foreign unit of our name", true, "bin", 0755, "1", false, Prepared::kForeignSystemUnit,
       Expected::kUser, plain, "that KSServerStarter did not write is there"},
      {"a user unit that cannot be written", true, "open", 0777, "1", false,
       Prepared::kNoUserFolder, Expected::kNone, plain, "no start at login or boot: user unit"},
      {"a blank and a percent sign", true, "dir with 100% sure", 0755, "1", false,
       Prepared::kNothing, Expected::kSystem, plain, "start at boot: system unit"},
  };
  const std::string built = StarterProgram();
  ASSERT_EQ(access(built.c_str(), X_OK), 0) << "the daemon program is not at " << built;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Without root only the "not root" row is left to run.
    if ((row.asRoot || row.expected == Expected::kSystem) && geteuid() != 0) {
      continue;  // the rows of a root daemon need root
    }
    StarterHome home;
    // A mode read from the file never survives: the daemon sets it from what is in place.
    home.WriteSettings("<DaemonMode>true</DaemonMode>");
    const std::string folder = home.Root() + "/" + row.folder;
    fs::create_directories(folder);
    const std::string program = folder + "/KSServerStarter";
    fs::copy_file(built, program);
    chmod(program.c_str(), 0755);
    // chmod is not subject to the umask, which would otherwise cut a mode such as 0777 down.
    chmod(folder.c_str(), row.folderMode);
    std::string why;
    // A folder above the sandbox that others can change would rule out a system unit whatever the
    // row sets up. The skip returns from the whole test, so later rows do not run either.
    if (row.expected == Expected::kSystem && !KsOnlyRootCanChange(program, why)) {
      GTEST_SKIP() << "the sandbox lies where others can change it: " << why;
    }
    Prepare(home, row.prepared, program);
    // Comes after the program and the prepared files are in place, so that they change hands too.
    // lchown changes a link itself and not its target, and the iterator does not visit the root
    // folder, which therefore gets its own call.
    if (!row.asRoot && geteuid() == 0) {
      for (const auto& entry : fs::recursive_directory_iterator(home.Root())) {
        lchown(entry.path().c_str(), kNobody, kNobody);
      }
      lchown(home.Root().c_str(), kNobody, kNobody);
    }
    // Where "%" stands in the expected line, systemd's doubling.
    std::string quotedFolder;
    for (const char c : folder) quotedFolder += c == '%' ? std::string("%%") : std::string(1, c);

    int status = 0;
    const std::string output = home.Root() + "/daemon.out";
    // This run also stores the login that the admin client uses further down.
    const pid_t once = Spawn(program,
                             {"-port", "0", "-autostart", row.autostart, "-login", "admin", "-pass",
                              EncryptedPassword(kPassword), "-quit"},
                             row.asRoot, output);
    ASSERT_GT(once, 0);
    ASSERT_TRUE(WaitEnd(once, status)) << ReadText(output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(output);
    // The file started out with true, so every row that ends with a user unit or none shows that
    // the daemon corrected it.
    const bool daemonMode = row.expected == Expected::kSystem;
    // In the row that turns the setting off later, the first run still starts at boot, so the
    // final value does not apply yet.
    if (!row.settingsOff) {
      EXPECT_EQ(FileDaemonMode(home), daemonMode);
    }

    // Serving, with the setting the file now holds.
    const pid_t serving = Spawn(program, {"-port", "0"}, row.asRoot, output);
    ASSERT_GT(serving, 0);
    int32_t port = 0;
    // The first run used the same settings file, so a port alone could be an old one. Only once
    // the recorded pid is that of the serving process does the port belong to it.
    ASSERT_TRUE(WaitUntil([&] {
      XMLTree settings(X::LoadFile(home.SettingsPath()));
      port = Number(settings.get(), "StarterCurrentPort");
      return Number(settings.get(), "StarterPID") == serving && port > 0;
    })) << ReadText(output);
    {
      AdminClient admin;
      admin.Open(uint16_t(port));
      const LoginOutcome login = admin.Login("admin", kPassword, true);
      ASSERT_TRUE(login.logged && login.admin);
      auto settingsMode = [&admin] {
        mxml_node_t* request = X::AddElement(nullptr, P::starterAdmin);
        X::AddElement(request, P::getStarterSettings);
        XMLTree reply = admin.Exchange(request);
        return Flag(X::GetElement(X::GetElement(reply.get(), P::result), P::settings),
                    "DaemonMode");
      };
      if (row.settingsOff) {
        EXPECT_TRUE(settingsMode()) << "before the change";
        mxml_node_t* request = X::AddElement(nullptr, P::starterAdmin);
        mxml_node_t* set = X::AddElement(request, P::setStarterSettings);
        X::AdoptElement(set, X::LoadString("<Settings><DisableLaunchAtStartup>true"
                                           "</DisableLaunchAtStartup></Settings>"));
        XMLTree reply = admin.Exchange(request);
        EXPECT_TRUE(Flag(X::GetElement(reply.get(), P::result), P::success));
      }
      EXPECT_EQ(settingsMode(), daemonMode);
    }
    EXPECT_EQ(FileDaemonMode(home), daemonMode);
    // The mode is read again after the daemon has ended, because a shutdown that wrote back old
    // settings would show only then.
    kill(serving, SIGTERM);
    EXPECT_TRUE(WaitEnd(serving, status));
    EXPECT_EQ(FileDaemonMode(home), daemonMode);
    EXPECT_NE(ReadText(home.LogPath()).find(row.logged), std::string::npos)
        << ReadText(home.LogPath());

    std::string expectedFolder = quotedFolder;
    CheckUnit(home, row, expectedFolder, true, row.expected == Expected::kSystem);
    CheckUnit(home, row, expectedFolder, false, row.expected == Expected::kUser);
    if (row.prepared == Prepared::kOlderLabel) {
      // Both ".wants" names are looked up in both folders, although Prepare makes one in each, so
      // a link moved to the other target would be noticed too.
      for (const std::string& unitFolder : {home.SystemUnitFolder(), home.UserUnitFolder()}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(unitFolder + "/" + kOlderUnit)));
        EXPECT_FALSE(
            fs::exists(fs::symlink_status(unitFolder + "/multi-user.target.wants/" + kOlderUnit)));
        EXPECT_FALSE(
            fs::exists(fs::symlink_status(unitFolder + "/default.target.wants/" + kOlderUnit)));
      }
      EXPECT_TRUE(fs::exists(home.UserUnitFolder() + "/other.service"));
    }
  }
}

}  // namespace
