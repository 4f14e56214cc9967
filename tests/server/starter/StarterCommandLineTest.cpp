// The daemon's command line: what each option records, and the real program's exit
// statuses, output and side effects (none for a wrong command line), its start without
// arguments, its end on SIGTERM, and how it collects an indexer that ends.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/starter/DaemonTestSupport.h"

namespace {

using namespace daemon_test;

Starter::CommandLine Parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/opt/kestrun/KSServerStarter");
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return Starter::ParseCommandLine(int(argv.size()), argv.data());
}

TEST(StarterCommandLineTest, OptionsAreRecordedAsTheyAreWritten) {
  const std::string encrypted = EncryptedPassword(kPassword);
  struct Row {
    std::vector<std::string> arguments;
    bool wrong;
    bool help;
    std::string login;
    bool portsGiven;
    int32_t firstPort;
    int32_t lastPort;
  };
  const Row rows[] = {
      // Options are matched whatever their case; values keep theirs.
      {{"-LOGIN", "Admin", "-PASS", encrypted}, false, false, "Admin", false, 0, 0},
      {{"-login", "admin"}, true, false, "", false, 0, 0},
      {{"-login", "admin", "-pass"}, true, false, "", false, 0, 0},
      {{"-login", "admin", "-port", "6000"}, true, false, "", true, 6000, 6000},
      {{"-Port", "6000"}, false, false, "", true, 6000, 6000},
      {{"-port", ""}, false, false, "", true, 0, 0},
      {{"-port", "12a"}, true, false, "", false, 0, 0},
      {{"-port"}, true, false, "", false, 0, 0},
      {{"-port", "65536"}, true, false, "", false, 0, 0},
      {{"-firstport", "6000", "-lastport", "6010"}, false, false, "", true, 6000, 6010},
      {{"-autostart", "2"}, true, false, "", false, 0, 0},
      {{"-autostart"}, true, false, "", false, 0, 0},
      {{"-h"}, false, true, "", false, 0, 0},
      {{"--HELP"}, false, true, "", false, 0, 0},
      {{"/?"}, false, true, "", false, 0, 0},
      {{"-h", "-bogus"}, true, true, "", false, 0, 0},
      {{"bogus"}, true, false, "", false, 0, 0},
      {{"-localloginkey", "key", "-psn_0_4711"}, false, false, "", false, 0, 0},
      // The value of -localloginkey is taken as the key whatever it is.
      {{"-localloginkey", "-h"}, false, false, "", false, 0, 0},
      {{"-localloginkey"}, true, false, "", false, 0, 0},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const std::string& argument : row.arguments) trace += "[" + argument + "] ";
    SCOPED_TRACE(trace);
    const Starter::CommandLine line = Parse(row.arguments);
    EXPECT_EQ(line.wrong, row.wrong);
    EXPECT_EQ(line.help, row.help);
    EXPECT_EQ(line.login, row.login);
    EXPECT_EQ(line.portsGiven, row.portsGiven);
    EXPECT_EQ(line.firstPort, row.firstPort);
    EXPECT_EQ(line.lastPort, row.lastPort);
    EXPECT_FALSE(line.noArguments);
  }
}

TEST(StarterCommandLineTest, ThePasswordBecomesTheStoredHashOfItsDecryptedText) {
  const Starter::CommandLine good =
      Parse({"-login", "admin", "-pass", EncryptedPassword(kPassword)});
  EXPECT_EQ(good.passwordHash, StoredHash(kPassword));

  // What does not decrypt never becomes an administrator's hash.
  const Starter::CommandLine bad = Parse({"-login", "admin", "-pass", "plain text"});
  EXPECT_TRUE(bad.wrong);
  EXPECT_TRUE(bad.passNotEncrypted);
  EXPECT_TRUE(bad.passwordHash.empty());

  // The empty password, plain or encrypted, asks to clear the administrator's hash.
  for (const std::string& value : {std::string(""), EncryptedPassword("")}) {
    SCOPED_TRACE(value);
    const Starter::CommandLine clear = Parse({"-login", "admin", "-pass", value});
    EXPECT_FALSE(clear.wrong);
    EXPECT_EQ(clear.login, "admin");
    EXPECT_TRUE(clear.passwordHash.empty());
  }
}

TEST(StarterCommandLineTest, FlagsAndNamedValues) {
  const Starter::CommandLine line =
      Parse({"-resetcert", "-quit", "-quitorphan", "-launch", "-autostart", "0", "-launcher",
             "systemd", "-lastport", "7000"});
  EXPECT_FALSE(line.wrong);
  EXPECT_EQ(line.certificateFlag, StarterSettings::AlwaysRenew);
  EXPECT_TRUE(line.quitAfterStartup);
  EXPECT_TRUE(line.quitWhenOrphaned);
  EXPECT_TRUE(line.launchAll);
  EXPECT_TRUE(line.startupOptionGiven);
  EXPECT_TRUE(line.disableStartup);
  EXPECT_EQ(line.launcher, "systemd");
  EXPECT_FALSE(line.firstPortGiven);
  EXPECT_TRUE(line.lastPortGiven);
  EXPECT_EQ(line.lastPort, 7000);

  EXPECT_FALSE(Parse({"-autostart", "1"}).disableStartup);
  EXPECT_EQ(Parse({}).certificateFlag, StarterSettings::RenewIfNeeded);
}

TEST(StarterCommandLineTest, ThePathIsMadeAbsolute) {
  const char* relative[] = {"bin/KSServerStarter"};
  EXPECT_EQ(Starter::ParseCommandLine(1, relative).path,
            std::filesystem::current_path().string() + "/bin/KSServerStarter");
  const char* absolute[] = {"/opt/kestrun/KSServerStarter"};
  EXPECT_EQ(Starter::ParseCommandLine(1, absolute).path, "/opt/kestrun/KSServerStarter");
  EXPECT_TRUE(Starter::ParseCommandLine(1, absolute).noArguments);
}

// ---- The real program ------------------------------------------------------------------

struct Exit {
  bool ended = false;
  int status = -1;
  std::string out;
  std::string err;
};

// Each daemon runs in a process group of its own, which the indexers it starts join. The
// daemon leaves its indexers running when it stops, by design; the test's end kills
// whatever of its groups still runs, so that no indexer outlives the test.
class StarterProgramTest : public ::testing::Test {
 protected:
  ~StarterProgramTest() override {
    for (const pid_t group : mGroups) {
      kill(-group, SIGKILL);
      // A daemon that the test did not wait for is the test's to collect.
      while (waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
      }
      const bool gone = WaitUntil([group] { return kill(-group, 0) != 0 && errno == ESRCH; });
      EXPECT_TRUE(gone) << "processes of the daemon's group " << group << " are still there";
    }
  }

  // input, when given, is the daemon's standard input (a pipe closed after it).
  pid_t Spawn(const std::vector<std::string>& arguments, const std::string* input = nullptr) {
    const std::string program = StarterProgram();
    if (access(program.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "the daemon program is not at " << program << " (set KS_STARTER_PROGRAM)";
      return -1;
    }
    std::vector<char*> argv;
    std::vector<std::string> copy = arguments;
    copy.insert(copy.begin(), program);
    for (std::string& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int inputEnds[2] = {-1, -1};
    if (input && pipe(inputEnds) != 0) {
      ADD_FAILURE() << "no pipe for the daemon's input";
      return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (input) {
        dup2(inputEnds[0], 0);
        close(inputEnds[0]);
        close(inputEnds[1]);
      }
      const int out = open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid > 0) {
      // Also here, so that the group exists before anything can be started into it; once
      // the child runs the program this fails harmlessly.
      setpgid(pid, pid);
      mGroups.push_back(pid);
    }
    if (input) {
      close(inputEnds[0]);
      if (pid > 0 && write(inputEnds[1], input->data(), input->size()) != ssize_t(input->size())) {
        ADD_FAILURE() << "the daemon's input was not written whole";
      }
      close(inputEnds[1]);
    }
    return pid;
  }

  Exit Wait(pid_t pid, double seconds = kWaitSeconds) {
    Exit result;
    int status = 0;
    result.ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!result.ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(OutPath());
    result.err = ReadText(ErrPath());
    return result;
  }

  Exit RunToEnd(const std::vector<std::string>& arguments) {
    const pid_t pid = Spawn(arguments);
    if (pid < 0) return {};
    return Wait(pid);
  }

  std::string OutPath() const { return mHome.Root() + "/stdout"; }
  std::string ErrPath() const { return mHome.Root() + "/stderr"; }

  StarterHome mHome;
  std::vector<pid_t> mGroups;
};

TEST_F(StarterProgramTest, AWrongCommandLineEndsWithTheUsageAndChangesNothing) {
  struct Row {
    std::vector<std::string> arguments;
    int status;
    const char* error;  // expected on standard error, or null for nothing
  };
  const Row rows[] = {
      {{"-h"}, 0, nullptr},
      {{"-H"}, 0, nullptr},
      {{"-localloginkey", "key", "-psn_0_4711", "-h"}, 0, nullptr},
      {{"-h", "-bogus"}, 1, nullptr},
      {{"-login", "admin"}, 1, nullptr},
      {{"-port", "12a"}, 1, nullptr},
      {{"-port"}, 1, nullptr},
      {{"-autostart", "yes"}, 1, nullptr},
      {{"-login", "admin", "-pass", "not encrypted"},
       1,
       "KSStarter: the -pass value is not an encrypted password\n"},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const std::string& argument : row.arguments) trace += "[" + argument + "] ";
    SCOPED_TRACE(trace);
    const Exit exit = RunToEnd(row.arguments);
    ASSERT_TRUE(exit.ended);
    EXPECT_EQ(exit.status, row.status);
    EXPECT_EQ(exit.out, Starter::UsageText());
    EXPECT_EQ(exit.err, row.error ? row.error : "");
    EXPECT_FALSE(KsFileExists(mHome.DataFolder())) << "a wrong command line touched the data";
  }
}

TEST_F(StarterProgramTest, QuitAfterStartUpRecordsTheLoginAndEnds) {
  const Exit exit = RunToEnd({"-LOGIN", "Admin", "-PASS", EncryptedPassword(kPassword), "-port",
                              "0", "-autostart", "0", "-quit"});
  ASSERT_TRUE(exit.ended);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.out, "");

  XMLTree settings(X::LoadFile(mHome.SettingsPath()));
  mxml_node_t* user = X::GetElement(X::GetElement(settings.get(), "Users"), "User");
  EXPECT_EQ(Text(user, "Name"), "Admin");
  EXPECT_EQ(Text(user, "PasswordHashSHA3_512"), StoredHash(kPassword));
  EXPECT_TRUE(Flag(user, "Admin"));
  EXPECT_EQ(X::GetElement(settings.get(), "StarterPID"), nullptr) << "recorded as stopped";

  const std::string log = ReadText(mHome.LogPath());
  EXPECT_EQ(log.rfind(std::string(71, '>') + "\n", 0), 0u);
  EXPECT_NE(log.find("Stopping Starter"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 72), std::string(71, '<') + "\n");
}

// "-pass -" reads the encrypted password from standard input, so that no other user sees it
// among the daemon's arguments; a value that is not one is refused as on the command line.
TEST_F(StarterProgramTest, ThePasswordCanComeFromStandardInput) {
  struct Row {
    std::string input;
    int status;
    bool recorded;
  };
  const Row rows[] = {
      {EncryptedPassword(kPassword) + "\n", 0, true},
      {EncryptedPassword(kPassword), 0, true},
      {"not encrypted\n", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    std::filesystem::remove_all(mHome.DataFolder());
    const pid_t pid =
        Spawn({"-login", "Admin", "-pass", "-", "-autostart", "0", "-quit"}, &row.input);
    ASSERT_GT(pid, 0);
    const Exit exit = Wait(pid);
    ASSERT_TRUE(exit.ended);
    EXPECT_EQ(exit.status, row.status) << exit.err;
    if (!row.recorded) {
      EXPECT_FALSE(KsFileExists(mHome.SettingsPath()));
      continue;
    }
    XMLTree settings(X::LoadFile(mHome.SettingsPath()));
    mxml_node_t* user = X::GetElement(X::GetElement(settings.get(), "Users"), "User");
    EXPECT_EQ(Text(user, "Name"), "Admin");
    EXPECT_EQ(Text(user, "PasswordHashSHA3_512"), StoredHash(kPassword));
  }
}

TEST_F(StarterProgramTest, AnEmptyPasswordClearsTheAdministratorsHash) {
  mHome.WriteSettings(
      "<LastUserUID>3</LastUserUID><Users><User><UID>3</UID><Name>admin</Name>"
      "<PasswordHashSHA3_512>" +
      StoredHash(kPassword) + "</PasswordHashSHA3_512></User></Users>");
  const Exit exit =
      RunToEnd({"-login", "admin", "-pass", "", "-port", "0", "-autostart", "0", "-quit"});
  ASSERT_TRUE(exit.ended);
  EXPECT_EQ(exit.status, 0) << exit.err;

  XMLTree settings(X::LoadFile(mHome.SettingsPath()));
  mxml_node_t* users = X::GetElement(settings.get(), "Users");
  mxml_node_t* user = X::GetElement(users, "User");
  EXPECT_EQ(Number(user, "UID"), 3);
  EXPECT_EQ(Text(user, "Name"), "admin");
  EXPECT_EQ(X::GetElement(user, "PasswordHashSHA3_512"), nullptr);
  EXPECT_EQ(X::GetElement(user, "PasswordHash"), nullptr);
  EXPECT_TRUE(Flag(user, "Admin"));
  EXPECT_EQ(X::GetNextSiblingElement(user), nullptr) << "a second user was added";
}

// A "-quit" run exists to save what its options ask for: when the settings cannot be
// saved it must fail, say why, and leave the file as it was.
TEST_F(StarterProgramTest, AQuitRunThatCannotSaveTheSettingsFailsAndSaysWhy) {
  std::filesystem::create_directories(mHome.DataFolder());
  const std::string broken = "<Settings><Name>Server</Name><Users><User>";
  KsWriteFileAtomic(mHome.SettingsPath(), broken, 0600);
  const Exit exit = RunToEnd({"-login", "admin", "-pass", EncryptedPassword(kPassword), "-port",
                              "0", "-autostart", "0", "-quit"});
  ASSERT_TRUE(exit.ended);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.err.rfind("KSStarter: the settings were not saved: ", 0), 0u) << exit.err;
  EXPECT_NE(exit.err.find("could not be read whole"), std::string::npos) << exit.err;
  EXPECT_EQ(ReadText(mHome.SettingsPath()), broken);
  const std::string log = ReadText(mHome.LogPath());
  EXPECT_NE(log.find("### the settings were not saved: "), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 72), std::string(71, '<') + "\n");
}

TEST_F(StarterProgramTest, WithoutArgumentsItHintsStartsAndStopsOnSIGTERM) {
  // A variable port, so that the test never depends on the default port being free.
  mHome.WriteSettings(
      "<StarterPortRangeFirst>0</StarterPortRangeFirst>"
      "<StarterPortRangeLast>0</StarterPortRangeLast>");
  const pid_t pid = Spawn({});
  ASSERT_GT(pid, 0);
  const std::string pidElement = "<StarterPID>" + std::to_string(pid) + "</StarterPID>";
  const bool running = WaitUntil(
      [&] { return ReadText(mHome.SettingsPath()).find(pidElement) != std::string::npos; });
  EXPECT_TRUE(running) << "the settings never recorded the running daemon";
  kill(pid, SIGTERM);
  const Exit exit = Wait(pid);
  ASSERT_TRUE(exit.ended) << "the daemon did not stop on SIGTERM";
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.out, "For command line usage:\n    KSStarter -h\n\n");

  const std::string log = ReadText(mHome.LogPath());
  const size_t term = log.find("SIGTERM (pid=" + std::to_string(pid) + ")\n");
  const size_t stop = log.find("Stopping Starter (pid=" + std::to_string(pid) + ")\n");
  EXPECT_NE(term, std::string::npos);
  EXPECT_NE(stop, std::string::npos);
  EXPECT_LT(term, stop);
  EXPECT_EQ(ReadText(mHome.SettingsPath()).find("<StarterPID>"), std::string::npos);
}

TEST_F(StarterProgramTest, ADaemonThatCannotServeEndsWithAFailureStatus) {
  // A port that another program holds: the listener cannot bind it.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const Exit exit = RunToEnd({"-port", port, "-autostart", "0"});
  close(holder);
  ASSERT_TRUE(exit.ended);
  EXPECT_EQ(exit.status, 1);
  EXPECT_NE(ReadText(mHome.LogPath()).find("Starter::Run() preamble"), std::string::npos);
}

// A killed indexer is collected at once, not at the daemon's next loop turn (which,
// with nothing scheduled, waits for the next request), and is listed as stopped.
TEST_F(StarterProgramTest, AnIndexerThatEndsIsCollectedAtOnceAndListedStopped) {
  mHome.WriteSettings(
      "<StarterPortRangeFirst>0</StarterPortRangeFirst>"
      "<StarterPortRangeLast>0</StarterPortRangeLast>");
  const pid_t daemon = Spawn({"-port", "0", "-autostart", "0", "-launch", "-login", "admin",
                              "-pass", EncryptedPassword(kPassword)});
  ASSERT_GT(daemon, 0);
  int32_t port = 0;
  ASSERT_TRUE(WaitUntil([&] {
    XMLTree settings(X::LoadFile(mHome.SettingsPath()));
    port = Number(settings.get(), "StarterCurrentPort");
    return Number(settings.get(), "StarterPID") == daemon && port > 0;
  })) << "the settings never recorded the running daemon";

  AdminClient admin;
  admin.Open(uint16_t(port));
  const LoginOutcome outcome = admin.Login("admin", kPassword, true);
  ASSERT_TRUE(outcome.logged && outcome.admin);
  // Whether the index is listed as running, and its port.
  const auto listed = [&admin] {
    XMLTree sources = admin.Exchange(X::AddElement(nullptr, P::getSources));
    mxml_node_t* source = X::GetElement(sources.get(), P::source);
    return std::make_pair(Flag(source, P::sourceRunning), Number(source, P::sourcePort));
  };
  ASSERT_TRUE(WaitUntil([&] { return listed().first; })) << "the index never ran";

  const std::string launch = "Launching indexer (launch all) -> pid=";
  const std::string log = ReadText(mHome.LogPath());
  const size_t at = log.find(launch);
  ASSERT_NE(at, std::string::npos) << log;
  const pid_t indexer = std::stoi(log.substr(at + launch.size()));
  ASSERT_GT(indexer, 0);

  ASSERT_EQ(kill(indexer, SIGKILL), 0);
  // Until its parent collects it, an ended process stays in the table as a zombie.
  const std::string entry = "/proc/" + std::to_string(indexer);
  EXPECT_TRUE(WaitUntil([&entry] { return !std::filesystem::exists(entry); }, 1.0))
      << "the ended indexer stayed a zombie";
  const auto [running, sourcePort] = listed();
  EXPECT_FALSE(running);
  EXPECT_EQ(sourcePort, 0);

  kill(daemon, SIGTERM);
  EXPECT_TRUE(Wait(daemon).ended);
}

}  // namespace
