// The local starter launched by the engine in a private home: the real daemon gets its key
// on standard input (not on its command line), keeps it in a file of mode 0600 and admits
// the engine without a password; it quits with its indexers. And the launch failures that
// come through the callback: a program that cannot be started, a fixed port already taken.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "client/daemon/DaemonFixture.h"
#include "runtime/StandardFolders.h"
#include "server/starter/StarterHome.h"
#include "starter/StarterProtocol.h"

namespace engine_test {
namespace {

// Where the launch callback's report lands; the callback only stores, as the apps' posts.
struct LaunchReport {
  std::atomic<int32_t> error{0};
  std::atomic<int32_t> reason{-1};
  std::atomic<int> calls{0};

  static void Notify(KSSearchCenterRef, void* userData, KSErrorCode error,
                     KSDisconnectReason reason) {
    auto* report = static_cast<LaunchReport*>(userData);
    report->reason = reason;
    report->error = error;
    ++report->calls;
  }
};

// The daemon's port range, and no start at login (the daemon would register itself
// otherwise); sources: its indexes, the default one when empty.
std::string DaemonSettings(const std::string& firstPort, const std::string& lastPort,
                           const std::string& sources = "") {
  return "<StarterPortRangeFirst>" + firstPort + "</StarterPortRangeFirst><StarterPortRangeLast>" +
         lastPort + "</StarterPortRangeLast><DisableLaunchAtStartup>true</DisableLaunchAtStartup>" +
         sources;
}

// An index that neither runs in the background nor has a schedule: a daemon that cannot
// serve still launches its background indexes, which would outlive the test.
const char kPlainSource[] =
    "<Sources><Source><ID>7</ID><Kind>1</Kind><Path>/nonexistent/Plain.ksindex</Path>"
    "</Source></Sources>";

int32_t RecordedPid(const StarterHome& home) {
  const std::regex pid("<StarterPID>([0-9]+)</StarterPID>");
  std::smatch match;
  const std::string text = ReadText(home.SettingsPath());
  return std::regex_search(text, match, pid) ? std::stoi(match[1]) : 0;
}

// A process that is gone, or left as a zombie by whoever inherited it.
bool Gone(int32_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The live processes whose command line names the folder: the indexers of the private home
// (their parameter files lie in its temporary folder).
std::vector<int32_t> ProcessesNaming(const std::string& folder) {
  std::vector<int32_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    const int32_t pid = std::atoi(entry->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    const std::string line = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    if (line.find(folder) != std::string::npos && !Gone(pid)) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

class ClientEngineLocalStarter : public ::testing::Test {
 protected:
  ~ClientEngineLocalStarter() override {
    if (mCenter) KSReleaseSearchCenter(mCenter);
    // Whatever the launched daemon left running goes with its session.
    for (const int32_t pid : mToEnd) {
      if (!Gone(pid)) kill(-pid, SIGKILL);
    }
  }

  KSSourceRef Launch(const char* program) {
    mCenter = KSInitSearchCenter(nullptr, nullptr, true, true, 1);
    KSSetLogPath(mCenter, LogPath().c_str());
    KSLaunchLocalStarter(mCenter, program, false, &LaunchReport::Notify, &mReport);
    return KSGetLocalStarter(mCenter);
  }

  std::string LogPath() const { return mHome.Root() + "/engine.log"; }

  StarterHome mHome;
  KSSearchCenterRef mCenter = nullptr;
  LaunchReport mReport;
  std::vector<int32_t> mToEnd;
};

TEST_F(ClientEngineLocalStarter, LaunchedWithItsKeyOffTheCommandLineItQuitsWithItsIndexers) {
  mHome.WriteSettings(DaemonSettings("0", "0"));
  KSSourceRef local = Launch(KS_STARTER_PROGRAM);
  // Busy from the launch on, before the daemon even serves, until connected.
  int32_t busy = 0;
  KSGetSyntheticSourceInfo(mCenter, nullptr, nullptr, nullptr, nullptr, &busy);
  EXPECT_EQ(busy, 1);
  ASSERT_TRUE(WaitForState(local, kKSStateConnected)) << ReadText(LogPath());
  const int32_t pid = RecordedPid(mHome);
  ASSERT_GT(pid, 0);
  mToEnd.push_back(pid);

  // No password was given: the key admitted the engine as administrator.
  EXPECT_TRUE(Describe(local).administrator);
  EXPECT_STREQ(Describe(local).user, "");
  const std::string keyFile =
      KsJoinPath(KsStandardFolder(kKsTemporaryFolder, false),
                 StarterProtocol::localLoginKeyFilePrefix + std::to_string(pid));
  const std::string key = ReadText(keyFile);
  ASSERT_EQ(key.size(), 64u);
  struct stat status {};
  ASSERT_EQ(stat(keyFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string commandLine = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(commandLine.find("-localloginkey"), std::string::npos);
  EXPECT_EQ(commandLine.find(key), std::string::npos);

  // The launch started the default index; its indexer is reached with the key too.
  KSSourceRef index = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    index = KSCountSources(mCenter) > 1 ? KSGetSourceAt(mCenter, 1) : nullptr;
    return index && Describe(index).running && Describe(index).subState == kKSStateConnected;
  })) << ReadText(LogPath());
  EXPECT_TRUE(Describe(index).administrator);
  EXPECT_TRUE(WaitUntil([&] {
    KSGetSyntheticSourceInfo(mCenter, nullptr, nullptr, nullptr, nullptr, &busy);
    return busy == 0;
  }));
  const std::vector<int32_t> indexers = ProcessesNaming(mHome.Root());
  ASSERT_FALSE(indexers.empty());
  for (const int32_t indexer : indexers) {
    EXPECT_EQ(ReadText("/proc/" + std::to_string(indexer) + "/cmdline").find(key),
              std::string::npos);
  }

  KSQuitLocalStarterAndIndexers(mCenter);
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, 5)) << "the daemon still runs";
  for (const int32_t indexer : indexers) {
    EXPECT_TRUE(WaitUntil([&] { return Gone(indexer); }, 5)) << "indexer " << indexer;
  }
  EXPECT_FALSE(KsFileExists(keyFile));
  EXPECT_EQ(mReport.calls, 0) << "error " << mReport.error;
  EXPECT_EQ(ReadText(LogPath()).find(key), std::string::npos) << "the key is in the log";
  EXPECT_EQ(ReadText(mHome.LogPath()).find(key), std::string::npos);
}

TEST_F(ClientEngineLocalStarter, LaunchFailuresComeThroughTheCallback) {
  // A port held by another program, which the daemon is told to use alone.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = std::to_string(ntohs(address.sin_port));

  struct Case {
    const char* what;
    std::string program;
    std::string settings;
    int32_t error;
  };
  const Case cases[] = {
      {"no such program", mHome.Root() + "/no/KSServerStarter", DaemonSettings("0", "0"),
       kKSErrorCannotLaunch},
      {"its fixed port is taken", KS_STARTER_PROGRAM, DaemonSettings(taken, taken, kPlainSource),
       kKSErrorPortUnavailable},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    mHome.WriteSettings(row.settings);
    mReport.error = 0;
    mReport.calls = 0;
    KSSourceRef local = Launch(row.program.c_str());
    EXPECT_TRUE(WaitUntil([&] { return mReport.calls > 0; }, 20));
    EXPECT_EQ(mReport.error, row.error);
    EXPECT_EQ(mReport.calls, 1);
    EXPECT_NE(Describe(local).subState, kKSStateConnected);
    KSReleaseSearchCenter(mCenter);
    mCenter = nullptr;
  }
  close(holder);
}

TEST_F(ClientEngineLocalStarter, KsAdminStartsTheLocalStarterAndQuitsIt) {
  mHome.WriteSettings(DaemonSettings("0", "0"));
  auto admin = [&](const std::string& arguments) {
    const std::string out = mHome.Root() + "/ks-admin.out";
    const std::string command =
        KS_ADMIN_PROGRAM " " + arguments + " </dev/null >'" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out));
  };
  const auto missing = admin("local start '" + mHome.Root() + "/nowhere'");
  EXPECT_EQ(missing.first, 1);
  EXPECT_EQ(missing.second, "launch error 102\n");

  const auto started = admin("local start " KS_STARTER_PROGRAM);
  ASSERT_EQ(started.first, 0) << started.second;
  const int32_t pid = RecordedPid(mHome);
  ASSERT_GT(pid, 0);
  mToEnd.push_back(pid);
  const std::regex port("<StarterCurrentPort>([0-9]+)</StarterCurrentPort>");
  std::smatch match;
  const std::string settings = ReadText(mHome.SettingsPath());
  ASSERT_TRUE(std::regex_search(settings, match, port));
  EXPECT_EQ(started.second, std::string(match[1]) + "\n");

  // Without a password: the key the daemon keeps serves this user's ks-admin too.
  const auto login = admin("--local login");
  EXPECT_EQ(login.first, 0) << login.second;
  EXPECT_NE(login.second.find("\tadministrator\tclear\n"), std::string::npos) << login.second;

  const auto quit = admin("local quit");
  EXPECT_EQ(quit.first, 0) << quit.second;
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, 5)) << "the daemon still runs";
  EXPECT_TRUE(WaitUntil([&] { return ProcessesNaming(mHome.Root()).empty(); }, 5));
}

}  // namespace
}  // namespace engine_test
