// The file-sharing suggestions: a table through a runner that answers for the tools and a
// mount table of the test's making, then the daemon's own command against a real smbd
// with a share of its configuration and a usershare.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/FileServices.h"
#include "runtime/FileSharing.h"
#include "runtime/ToolRunner.h"
#include "server/starter/DaemonTestSupport.h"
#include "server/starter/StarterHome.h"
#include "server/starter/ToolProcess.h"
#include "starter/StarterSharing.h"
#include "support/Sandbox.h"
#include "support/WaitUntil.h"

namespace {

using namespace daemon_test;
namespace fs = std::filesystem;
using Items = std::vector<std::pair<std::string, std::string>>;

// Answers each command line from a table; a missing one did not run.
class AnsweringRunner : public KsToolRunner {
 public:
  KsToolOutput Run(const std::string& program, const std::vector<std::string>& arguments) override {
    // The key is the program and its arguments joined by single spaces, without quoting, so a
    // table entry must be spelled exactly that way. The call is recorded before the lookup, which
    // puts unanswered calls on the list too.
    std::string call = program;
    for (const std::string& argument : arguments) call += " " + argument;
    calls.push_back(call);
    const auto found = answers.find(call);
    if (found == answers.end()) return {};
    return found->second;
  }
  static KsToolOutput Printed(const std::string& output, int status = 0) {
    KsToolOutput answer;
    answer.ran = true;
    answer.status = status;
    answer.output = output;
    return answer;
  }
  // Differs from a missing answer in that the tool did start: ran is set, but there is no output
  // to use.
  static KsToolOutput TimedOut() {
    KsToolOutput answer;
    answer.ran = true;
    answer.timedOut = true;
    return answer;
  }
  std::map<std::string, KsToolOutput> answers;
  // In order of the calls. SambaSays clears the answers but not this list, so it grows over a
  // whole test.
  std::vector<std::string> calls;
};

// Turns result elements into name and text pairs that can be compared, keeping their order.
Items ItemsOf(const std::vector<XMLTree>& items) {
  Items out;
  for (const XMLTree& item : items) {
    const std::string name(X::GetElementName(item.get()));
    // Text looks up a child by name, so each item needs a parent. A copy is put under a temporary
    // element, and the caller's item stays where it is.
    XMLTree wrapper(X::AddElement(nullptr, "W"));
    X::AdoptElement(wrapper.get(), X::DuplicateTree(item.get()));
    out.emplace_back(name, Text(wrapper.get(), name.c_str()));
  }
  return out;
}

// Lines in the format of Linux's /proc/self/mountinfo: a local root, a cifs mount and an nfs
// mount. That format writes a space in a path as the octal escape \040, so the last mount point is
// "/mnt/nfs data".
const char kMounts[] =
    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /mnt/win rw - cifs //srv/share rw\n"
    "31 22 0:41 / /mnt/nfs\\040data rw - nfs srv:/export rw\n";

constexpr char kConfig[] = "/etc/kestrun-test/smb.conf";
// Each section serves a case: two shares on one folder, a path with a space and a trailing slash,
// the special sections [homes] and [printers], a share switched off, and a path with a
// substitution. The [global] value of 100 allows usershares.
const std::string kTestparmShares =
    "[global]\n\tusershare max shares = 100\n\n"
    "[Public]\n\tpath = /srv/public\n\n"
    "[Second]\n\tpath = /srv/public\n\n"
    "[My Docs]\n\tpath = /srv/my docs/\n\n"
    "[homes]\n\tpath = /home\n\n"
    "[printers]\n\tpath = /srv/print\n\tprintable = Yes\n\n"
    "[Off]\n\tpath = /srv/off\n\tavailable = No\n\n"
    "[Users]\n\tpath = /srv/%U\n";
// Has a name outside ASCII and a trailing slash on its path, neither of which may stop the folder
// from being matched.
const std::string kUsershares = "[Über]\npath=/srv/über/\nusershare_acl=S-1-1-0:R,\n";

class StarterSharingTest : public ::testing::Test {
 protected:
  // Everything the suggestions learn about the machine comes through mFacts, so the expected
  // results don't depend on the host the test runs on. The proc folder is a temporary one, where a
  // test can place processes of its own.
  StarterSharingTest() {
    mFacts.runner = &mRunner;
    mFacts.mountInfo = kMounts;
    mFacts.hostName = "host";
    mFacts.rootLabel = "System Disk";
    mFacts.samba.configFile = kConfig;
    mFacts.samba.proc = mDir / "proc";
  }
  // Samba as a tool run sees it: the service enabled or not, the configuration's shares.
  void SambaSays(const std::string& enabled, const std::string& shares,
                 const std::string& usershares) {
    // Drops every earlier answer, so a test that needs a further or different answer must set it
    // after this call.
    mRunner.answers.clear();
    // Like the real systemctl, is-enabled prints the state and exits with 0 for "enabled" and
    // nonzero for "disabled" or "masked".
    mRunner.answers["/usr/bin/systemctl is-enabled smbd.service"] =
        AnsweringRunner::Printed(enabled + "\n", enabled == "enabled" ? 0 : 1);
    mRunner.answers[std::string("/usr/bin/testparm -s ") + kConfig] =
        AnsweringRunner::Printed(shares);
    mRunner.answers[std::string("/usr/bin/net -s ") + kConfig + " usershare info --long"] =
        AnsweringRunner::Printed(usershares);
  }
  Items Volume(const std::string& path) {
    std::vector<XMLTree> items;
    StarterSharing::SuggestVolumeNameAndURL(mFacts, path, items);
    return ItemsOf(items);
  }
  Items Integration(const std::string& path) {
    std::vector<XMLTree> items;
    StarterSharing::SuggestFileSharingIntegration(mFacts, path, items);
    return ItemsOf(items);
  }

  ScopedTempDir mDir;
  // Declared before mFacts, which holds a pointer to it.
  AnsweringRunner mRunner;
  StarterSharing::Facts mFacts;
};

// The order of the items is part of the expectation, as the lists are compared element by element.
Items Volume3(const std::string& name, const std::string& url) {
  return {{P::volumeName, name}, {P::mountingURL, url}, {P::success, "true"}};
}
Items Shared4(const std::string& folder, const std::string& name, const std::string& url) {
  return {{P::sharedFolder, folder},
          {P::volumeName, name},
          {P::mountingURL, url},
          {P::success, "true"}};
}
// A failed integration suggestion consists of this single item, with no folder, name or address.
const Items kFailed = {{P::success, "false"}};

TEST_F(StarterSharingTest, AVolumeNameAndAddressComeFromThePath) {
  struct Row {
    const char* path;
    Items expected;
  };
  // The name is the last path component, after a trailing slash is dropped and with backslashes
  // also separating. In the address it is percent-encoded byte by byte: a space becomes %20, an
  // apostrophe %27, and "Ü", two bytes in UTF-8, %C3%9C. On a network mount the name still comes
  // from the path, but the address is the server's export without the subfolder. An empty path
  // succeeds with empty values.
  const Row rows[] = {
      {"/Volumes/Data/Projects/", Volume3("Projects", "smb://host/Projects")},
      {"/Users/anna/Public",
       Volume3("anna's Public Folder", "smb://host/anna%27s%20Public%20Folder")},
      {"/Public", Volume3("Public", "smb://host/Public")},
      {"/srv/public", Volume3("public", "smb://host/public")},
      {"C:\\Shares\\Docs", Volume3("Docs", "smb://host/Docs")},
      {"Docs", Volume3("Docs", "smb://host/Docs")},
      {"/", Volume3("System Disk", "smb://host/System%20Disk")},
      {"", Volume3("", "")},
      {"/srv/My Docs", Volume3("My Docs", "smb://host/My%20Docs")},
      {"/srv/Über", Volume3("Über", "smb://host/%C3%9Cber")},
      // On a volume mounted from a server its own address wins.
      {"/mnt/win/sub", Volume3("sub", "smb://srv/share")},
      {"/mnt/nfs data/a", Volume3("a", "nfs://srv/export")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(Volume(row.path), row.expected);
  }
  // The root has no last component, so its name comes from the label alone; without one, name and
  // address are both empty.
  mFacts.rootLabel.clear();
  EXPECT_EQ(Volume("/"), Volume3("", ""));
  EXPECT_TRUE(mRunner.calls.empty()) << "the volume suggestion runs no tool";
}

TEST_F(StarterSharingTest, TheShareHoldingAFolderIsFoundWhenSambaIsOn) {
  struct Row {
    const char* label;
    const char* path;
    Items expected;
  };
  // A share matches its own folder and whatever lies below it, but only at a component boundary:
  // "/srv/publicity" begins with "/srv/public" and still fails. The folder comes back without its
  // trailing slash. For the network mounts the shared folder is the mount point, and the address
  // is that of the remote server.
  const Row rows[] = {
      {"a folder inside a share", "/srv/public/Reports/2024",
       Shared4("/srv/public", "Public", "smb://host/Public")},
      {"the share's folder itself, the first share of two", "/srv/public",
       Shared4("/srv/public", "Public", "smb://host/Public")},
      {"a trailing slash on both sides", "/srv/my docs/a/",
       Shared4("/srv/my docs", "My Docs", "smb://host/My%20Docs")},
      {"a usershare with a non-ASCII name", "/srv/über/x",
       Shared4("/srv/über", "Über", "smb://host/%C3%9Cber")},
      {"a cifs mount", "/mnt/win/a/b", Shared4("/mnt/win", "win", "smb://srv/share")},
      {"an nfs mount", "/mnt/nfs data", Shared4("/mnt/nfs data", "nfs data", "nfs://srv/export")},
      {"[homes] is no share", "/home/anna", kFailed},
      {"a printer is no share", "/srv/print", kFailed},
      {"an unavailable share", "/srv/off/x", kFailed},
      {"a share with substitutions", "/srv/%U", kFailed},
      {"a name that only begins like a share", "/srv/publicity", kFailed},
      {"no path", "", kFailed},
  };
  // Set once, because the rows change only the path and not the state of Samba.
  SambaSays("enabled", kTestparmShares, kUsershares);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Integration(row.path), row.expected);
  }
}

TEST_F(StarterSharingTest, WithoutSambaOnOrItsToolsThereIsNoSuggestion) {
  // The runner joins arguments with spaces, so the space inside the parameter name looks no
  // different from those between arguments.
  const std::string pidQuery =
      std::string("/usr/bin/testparm -s --parameter-name=pid directory ") + kConfig;
  const std::string pidFolder = mDir / "pid";
  fs::create_directories(pidFolder);
  // Mimics /proc/<pid>/comm, which on Linux holds the program's name followed by a line feed.
  auto fakeProcess = [this](int pid, const char* name) {
    fs::create_directories(mDir / ("proc/" + std::to_string(pid)));
    KsWriteFileAtomic(mDir / ("proc/" + std::to_string(pid) + "/comm"), std::string(name) + "\n");
  };
  // Both pids have a process, so the two rows that use them differ only in the program's name:
  // 4242 makes Samba count as on, 4343 does not.
  fakeProcess(4242, "smbd");
  fakeProcess(4343, "bash");
  struct Row {
    const char* label;
    const char* enabled;
    const char* pidFile;  // content of smbd.pid, null for none
    bool testparmTimesOut;
    bool expected;
  };
  // Samba counts as on if the service is enabled or the pid file names a live smbd. Being on is
  // not enough, though: in the last row the service is enabled, but testparm gives no shares.
  const Row rows[] = {
      {"enabled as a service", "enabled", nullptr, false, true},
      {"disabled, no smbd", "disabled", nullptr, false, false},
      {"disabled, a live smbd", "disabled", "4242\n", false, true},
      {"disabled, the pid of another program", "disabled", "4343\n", false, false},
      {"disabled, a pid file naming nothing", "disabled", "junk", false, false},
      {"masked", "masked", nullptr, false, false},
      {"testparm past its limit", "enabled", nullptr, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SambaSays(row.enabled, kTestparmShares, kUsershares);
    // Must follow SambaSays, which would otherwise erase this answer; the same goes for the
    // timeout below.
    mRunner.answers[pidQuery] = AnsweringRunner::Printed(pidFolder + "\n");
    // Clears what the previous row left. Removing a file that is not there is no error, so the
    // first row passes here as well.
    fs::remove(pidFolder + "/smbd.pid");
    if (row.pidFile) KsWriteFileAtomic(pidFolder + "/smbd.pid", row.pidFile);
    if (row.testparmTimesOut) {
      mRunner.answers[std::string("/usr/bin/testparm -s ") + kConfig] = AnsweringRunner::TimedOut();
    }
    EXPECT_EQ(Integration("/srv/public/x"),
              row.expected ? Shared4("/srv/public", "Public", "smb://host/Public") : kFailed);
  }
  // No systemctl at all (it cannot be run) counts as off, like every tool that gives nothing.
  mRunner.answers.clear();
  EXPECT_EQ(Integration("/srv/public/x"), kFailed);
}

TEST_F(StarterSharingTest, UsersharesAreAskedForOnlyWhenAllowed) {
  // The runner would answer a usershare query with a share that holds this folder, so the failure
  // shows that a maximum of 0 keeps the query from being made.
  SambaSays("enabled", "[global]\n\tusershare max shares = 0\n[A]\n\tpath = /a\n", kUsershares);
  EXPECT_EQ(Integration("/srv/über"), kFailed);
  for (const std::string& call : mRunner.calls)
    EXPECT_EQ(call.find("usershare"), std::string::npos);
  // The tools run with the configuration of the preference and these arguments only.
  EXPECT_EQ(mRunner.calls,
            (std::vector<std::string>{"/usr/bin/systemctl is-enabled smbd.service",
                                      std::string("/usr/bin/testparm -s ") + kConfig}));
}

// ---- Against a real Samba ------------------------------------------------------------

int FreePort() {
  // Binding to port 0, left so by the zeroed address, makes the kernel choose a free port, which
  // getsockname then reads back. The socket is closed before returning so that smbd can bind the
  // port itself.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(holder);
  if (!bound) throw std::runtime_error("no free port on the loopback");
  return ntohs(address.sin_port);
}

// A snapshot of the names and contents of a folder's entries, for comparing before and after. A
// folder that can't be opened gives an empty string, so the caller checks that its first snapshot
// is not empty.
std::string FolderBytes(const std::string& folder) {
  std::string all;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    all += it->path().filename().string() + "\n" + KsReadFile(it->path()) + "\n";
  }
  return all;
}

TEST(StarterSambaTest, TheDaemonSuggestsTheSharesOfARunningSamba) {
  if (access("/usr/sbin/smbd", X_OK) != 0 || access("/usr/bin/net", X_OK) != 0) {
    GTEST_SKIP() << "Samba is not installed (scripts/install-deps adds it)";
  }
  StarterHome home;
  const std::string root = home.Root() + "/samba";
  for (const char* folder : {"pid", "lock", "state", "cache", "private", "ncalrpc", "usershares",
                             "docs/deep", "shared/inner"}) {
    fs::create_directories(root + "/" + folder);
  }
  // Samba wants the sticky bit on its usershare folder and no write access for others, or it
  // ignores the folder; 01770 meets both.
  fs::permissions(root + "/usershares", fs::perms(01770));
  const std::string config = root + "/smb.conf";
  std::string text =
      "[global]\n  server role = standalone server\n  interfaces = 127.0.0.1\n"
      "  bind interfaces only = yes\n  load printers = no\n"
      "  printcap name = /dev/null\n  disable spoolss = yes\n"
      "  usershare max shares = 10\n  smb ports = " +
      std::to_string(FreePort()) + "\n";
  // Every folder of the server's own in the test folder.
  const std::pair<const char*, const char*> folders[] = {
      {"pid directory", "pid"},     {"lock directory", "lock"}, {"state directory", "state"},
      {"cache directory", "cache"}, {"ncalrpc dir", "ncalrpc"}, {"usershare path", "usershares"},
  };
  // Without these settings smbd would use the system's own folders, which may belong to another
  // Samba or not be writable for the test.
  for (const auto& [parameter, folder] : folders) {
    text += "  ";
    text += parameter;
    text += " = ";
    text += root;
    text += "/";
    text += folder;
    text += "\n";
  }
  text += "  private dir = " + root + "/private\n  log file = " + root + "/log.smbd\n";
  // The trailing slash is deliberate input: the suggestion below is expected to name the folder
  // without it.
  text += "\n[Team Docs]\n  path = " + root + "/docs/\n";
  KsWriteFileAtomic(config, text);

  // In the foreground smbd doesn't fork itself away, so the child's pid is also the one in its pid
  // file. Without a process group of its own it stays in the one set below, which the cleanup
  // signals.
  std::vector<std::string> words = {"/usr/sbin/smbd", "--foreground", "--no-process-group", "-s",
                                    config};
  // The pointers refer to the strings in words, which must not change or go away before execv. The
  // list is built before the fork and ends with the null that execv requires.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t smbd = fork();
  if (smbd == 0) {
    // Set in the child and again in the parent, so the group exists whichever of the two runs
    // first. Signals to -pid then reach smbd and the processes it starts.
    setpgid(0, 0);
    const int out = open((root + "/smbd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails. It ends the child at once, without running the destructors
    // and exit handlers of the test process it was copied from.
    _exit(127);
  }
  ASSERT_GT(smbd, 0);
  setpgid(smbd, smbd);
  // Stops smbd however the test ends, including the early return of a failed ASSERT. The group
  // gets SIGTERM first; if the main process isn't reaped within the wait, SIGKILL follows and
  // waitpid collects it. Being declared after home, it runs before home is destroyed.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(-pid, SIGTERM);
      int status = 0;
      if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10)) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  } stop{smbd};
  ASSERT_TRUE(WaitUntil([&] {
    try {
      // Until smbd has written its pid, stoi finds no number and throws, which counts as not ready
      // yet. Comparing with the forked pid makes sure it is this smbd that answers.
      return std::stoi(KsReadFile(root + "/pid/smbd.pid")) == smbd;
    } catch (...) {
      return false;
    }
  })) << KsReadFile(root + "/smbd.out");

  // The arguments after "add" are the share's name, its folder, an empty comment and the access
  // list; S-1-1-0 is the SID of Everyone, with R for reading.
  const tool_process::Result added =
      tool_process::Run({"/usr/bin/net", "-s", config, "usershare", "add", "Über Uns",
                         root + "/shared", "", "S-1-1-0:R"});
  ASSERT_EQ(added.status, 0) << added.output;
  // Taken after the usershare exists and before the daemon starts, so a difference at the end
  // could only come from what the suggestions do.
  const std::string configBefore = KsReadFile(config);
  const std::string usersharesBefore = FolderBytes(root + "/usershares");
  ASSERT_FALSE(usersharesBefore.empty());

  // The daemon, with Samba's configuration of its preference.
  fs::create_directories(home.ConfigHome() + "/kestrun");
  // Written before the daemon starts, as it reads its preferences then.
  KsWriteFileAtomic(home.ConfigHome() + "/kestrun/com.velmordev.KestrunPro.prefs",
                    "SambaConfigFile = string:" + config + "\n");
  InProcessDaemon daemon;
  daemon.Start();
  AdminClient admin;
  admin.Open(daemon.Port());
  ASSERT_TRUE(admin.Login("admin", kPassword, true).admin);
  // Sends one command over the logged-in connection and lists the reply's values in a fixed order.
  // A missing element shows as empty text, so a failure here has four items and not the single one
  // of kFailed.
  auto suggest = [&admin](const std::string& path) {
    mxml_node_t* request = X::AddElement(nullptr, P::starterAdmin);
    mxml_node_t* command = X::AddElement(request, P::suggestFileSharingIntegration);
    X::AddString(command, P::path, path);
    XMLTree reply = admin.Exchange(request);
    mxml_node_t* result = X::GetElement(reply.get(), P::result);
    Items items;
    for (const char* name : {P::sharedFolder, P::volumeName, P::mountingURL}) {
      items.emplace_back(name, Text(result, name));
    }
    items.emplace_back(P::success, Flag(result, P::success) ? "true" : "false");
    return items;
  };
  const std::string host = KsHostName();
  EXPECT_EQ(suggest(root + "/docs/deep"),
            Shared4(root + "/docs", "Team Docs", "smb://" + host + "/Team%20Docs"));
  EXPECT_EQ(suggest(root + "/shared/inner"),
            Shared4(root + "/shared", "Über Uns", "smb://" + host + "/%C3%9Cber%20Uns"));
  // This folder contains the shared ones but lies in neither of them; only folders at or below a
  // share's path match.
  EXPECT_EQ(suggest(home.Root()), (Items{{P::sharedFolder, ""},
                                         {P::volumeName, ""},
                                         {P::mountingURL, ""},
                                         {P::success, "false"}}));
  daemon.Stop();

  // The running smbd alone counts as Samba on, with the service not enabled.
  KsSystemToolRunner runner;
  KsSambaTools tools;
  tools.configFile = config;
  // This program exits with 1 whatever its arguments, so the service never reads as enabled and
  // smbOn must come from the running process.
  tools.systemctl = "/usr/bin/false";
  const KsSambaFacts facts = KsReadSambaFacts(runner, tools);
  EXPECT_TRUE(facts.smbOn);
  // The configured "Team Docs" and the usershare "Über Uns".
  EXPECT_EQ(facts.shares.size(), 2u);

  // Asking for suggestions must leave Samba's configuration and usershares exactly as they were.
  EXPECT_EQ(KsReadFile(config), configBefore);
  EXPECT_EQ(FolderBytes(root + "/usershares"), usersharesBefore);
}

}  // namespace
