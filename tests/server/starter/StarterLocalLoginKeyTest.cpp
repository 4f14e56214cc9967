// The daemon's local login key: how the command line gives it, the file of mode 0600 in the
// private temporary folder in which a serving daemon keeps it (and only then), the login it
// admits, and that the key given on standard input is on no command line and in no log.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/ProcessServices.h"
#include "runtime/StandardFolders.h"
#include "server/starter/DaemonTestSupport.h"

namespace {

using namespace daemon_test;

constexpr char kKey[] = "Local-Key-7f3a9c";
// A variable port and one index that neither runs in the background nor has a schedule: no
// indexer is started that could outlive the test.
const char kSettings[] =
    "<StarterPortRangeFirst>0</StarterPortRangeFirst><StarterPortRangeLast>0</StarterPortRangeLast>"
    "<Sources><Source><ID>7</ID><Kind>1</Kind><Path>/nonexistent/Plain.ksindex</Path>"
    "</Source></Sources>";

std::string KeyFileOf(int32_t pid) {
  return KsJoinPath(KsStandardFolder(kKsTemporaryFolder, false),
                    P::localLoginKeyFilePrefix + std::to_string(pid));
}

// A login that gives only a local login key (and no password).
LoginOutcome LoginWithKey(AdminClient& client, const std::string& key) {
  client.GetChallenge();
  mxml_node_t* request = X::AddElement(nullptr, P::login);
  X::AddString(request, P::loginUser, "");
  X::AddString(request, P::loginLocalLoginKey, key);
  X::AddBool(request, P::loginAdmin, true);
  X::AddBool(request, P::loginAdminClientSupportsSHA3Passwords, true);
  XMLTree reply = client.Exchange(request);
  LoginOutcome outcome;
  outcome.logged = Flag(reply.get(), P::loginLogged);
  outcome.admin = Flag(reply.get(), P::loginAdmin);
  outcome.error = Number(reply.get(), P::loginError);
  return outcome;
}

uint32_t ModeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST(StarterLocalLoginKeyTest, TheCommandLineGivesTheKeyOrAsksForItOnStandardInput) {
  struct Row {
    std::vector<std::string> arguments;
    std::string key;
    bool fromInput;
  };
  const Row rows[] = {
      // The value keeps its case; only "-" alone means standard input.
      {{"-LocalLoginKey", "Key-Of-Case"}, "Key-Of-Case", false},
      {{"-localloginkey", "-"}, "", true},
      {{"-localloginkey", "--"}, "--", false},
      {{"-port", "0"}, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments[1]);
    std::vector<const char*> argv = {"/opt/kestrun/KSServerStarter"};
    for (const std::string& argument : row.arguments) argv.push_back(argument.c_str());
    const Starter::CommandLine line = Starter::ParseCommandLine(int(argv.size()), argv.data());
    EXPECT_FALSE(line.wrong);
    EXPECT_EQ(line.localLoginKey, row.key);
    EXPECT_EQ(line.localLoginKeyFromInput, row.fromInput);
  }
}

// In this process, so that the daemon's pid is the test's.
TEST(StarterLocalLoginKeyTest, AServingDaemonKeepsItsKeyPrivatelyAndAdmitsItUntilItStops) {
  StarterHome home;
  home.WriteSettings(kSettings);
  const std::string file = KeyFileOf(KsProcessID());
  {
    InProcessDaemon daemon({"-localloginkey", kKey});
    daemon.Start();
    ASSERT_TRUE(KsFileExists(file));
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ReadText(file), kKey);

    AdminClient right;
    right.Open(daemon.Port());
    const LoginOutcome admitted = LoginWithKey(right, kKey);
    EXPECT_TRUE(admitted.logged);
    EXPECT_TRUE(admitted.admin);
    AdminClient wrong;
    wrong.Open(daemon.Port());
    EXPECT_FALSE(LoginWithKey(wrong, std::string(kKey) + "x").logged);
    daemon.Stop();
    EXPECT_FALSE(KsFileExists(file)) << "the key outlived the daemon";
  }
  EXPECT_EQ(ReadText(home.LogPath()).find(kKey), std::string::npos) << "the key is in the log";

  // Without a key there is nothing to keep, and a key-only login admits nobody.
  InProcessDaemon keyless;
  keyless.Start();
  EXPECT_FALSE(KsFileExists(file));
  AdminClient client;
  client.Open(keyless.Port());
  EXPECT_FALSE(LoginWithKey(client, "").logged);
}

TEST(StarterLocalLoginKeyTest, AKeyOnStandardInputIsOnNoCommandLine) {
  StarterHome home;
  home.WriteSettings(kSettings);
  std::string program = StarterProgram();
  ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
  std::vector<std::string> arguments = {program, "-autostart", "0", "-localloginkey", "-"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(input[0], 0);
    close(input[0]);
    close(input[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(input[0]);
  const std::string line = std::string(kKey) + "\n";
  EXPECT_EQ(write(input[1], line.data(), line.size()), ssize_t(line.size()));
  close(input[1]);

  const std::string file = KeyFileOf(pid);
  const std::string pidElement = "<StarterPID>" + std::to_string(pid) + "</StarterPID>";
  const bool serving = WaitUntil(
      [&] { return ReadText(home.SettingsPath()).find(pidElement) != std::string::npos; });
  EXPECT_TRUE(serving);
  EXPECT_EQ(ReadText(file), kKey);
  EXPECT_EQ(ModeOf(file), 0600u);
  const std::string commandLine = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(commandLine.find("-localloginkey"), std::string::npos);
  EXPECT_EQ(commandLine.find(kKey), std::string::npos);

  kill(pid, SIGTERM);
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  // Its group goes with it, whatever it started.
  kill(-pid, SIGKILL);
  if (!ended) waitpid(pid, &status, 0);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(KsFileExists(file));
  EXPECT_EQ(ReadText(home.LogPath()).find(kKey), std::string::npos);
}

}  // namespace
