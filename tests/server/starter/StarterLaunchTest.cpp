// Launching indexers: what the daemon hands a starting indexer, how it waits for its
// report and turns the report into the result code, the launch request of the
// administrators, the launches at start and on schedule, the running check after a
// launch, and the detailed launch log. The indexer is a fake (FakeIndexerSupport.h)
// installed beside the daemon, which runs in this process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/IndexerLaunchFiles.h"
#include "foundation/StarterSettings.h"
#include "runtime/CDateTime.h"
#include "runtime/ProcessServices.h"
#include "runtime/ProcessStatus.h"
#include "server/starter/DaemonTestSupport.h"
#include "server/starter/FakeIndexerSupport.h"
#include "threads/CMutex.h"

namespace {

using namespace daemon_test;
namespace F = fake_indexer;

constexpr char kLocalSourceName[] = "!KSCategorySearchSource!IndexedFiles!";

// Builds one source element for the settings file. Path and extra go in as they are, without
// escaping, so extra can carry whole child elements such as a recorded port, and a path must hold
// no markup characters. The daemon launches the sources of kind 1 in these tests and refuses those
// of kind 2.
std::string SourceXML(int32_t id, int32_t kind, const std::string& path,
                      const std::string& extra = "") {
  return "<Source><ID>" + std::to_string(id) + "</ID><Kind>" + std::to_string(kind) +
         "</Kind><Name>Index " + std::to_string(id) + "</Name><Path>" + path + "</Path>" + extra +
         "</Source>";
}

// An ended process keeps its entry in /proc until its parent collects it, so this turns true only
// when the process has both ended and been collected. A zombie still counts as there.
bool ProcessGone(int32_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each test makes index folders with AddIndex(), names them in the settings with SourceXML() and
// StartDaemon(), and then launches. The fakes leave their traces in the index folder (launches,
// arguments, parameters), and the tests read these beside the reply, the log and the daemon's own
// state, which is within reach because the daemon runs in this process.
class LaunchTest : public ::testing::Test {
 protected:
  ~LaunchTest() override {
    // The daemon goes first, so that it starts no further fake while the recorded ones are
    // collected. The members are destroyed after this body, so the home and its launches files can
    // still be read here.
    StopDaemon();
    // Fakes told to stay run until here; the daemon collected those that ended.
    for (const std::string& index : mIndexes) {
      for (const std::string& line : F::Lines(F::ReadFileText(index + "/launches"))) {
        const int32_t pid = std::stoi(line);
        // The fakes are children of this process, as the daemon is part of it. One that has ended
        // is only collected. The name is checked before killing because the number of a fake
        // collected earlier may by now belong to another process.
        if (!KsReapChild(pid) && KsProcessHasProgramName(pid, F::kProgramName)) F::KillChild(pid);
      }
    }
  }

  // The folder of an index whose fake acts by behaviour (no behaviour file when empty).
  std::string AddIndex(int32_t id, const std::string& behaviour) {
    const std::string path = mHome.Root() + "/indexes/index" + std::to_string(id) + ".ksindex";
    std::filesystem::create_directories(path);
    if (!behaviour.empty()) F::WriteFile(path + "/behaviour", behaviour + "\n");
    mIndexes.push_back(path);
    return path;
  }

  // Starts the daemon from the daemon folder holding the fake, with these sources in its
  // settings file; prepare runs before the daemon starts.
  void StartDaemon(const std::string& sources, std::vector<std::string> extraArguments = {},
                   const std::function<void(Starter&)>& prepare = {}) {
    // The fake must be in place before the daemon starts, since launches can happen during the
    // start. The daemon is told that its own program lies in mPrograms, which is where it then
    // looks for the indexer.
    F::InstallFakeIndexer(mPrograms);
    mHome.WriteSettings("<Sources>" + sources + "</Sources>");
    mDaemon = std::make_unique<InProcessDaemon>(std::move(extraArguments), "0",
                                                mPrograms + "/KSServerStarter");
    // At this point the Starter exists but has not begun to work, so a test can still replace its
    // services, such as the clock, before a schedule is looked at.
    if (prepare) prepare(mDaemon->GetStarter());
    mDaemon->Start();
  }
  void StopDaemon() {
    // The client closes before the daemon it talks to. Resetting an empty pointer does nothing, so
    // a test may stop the daemon itself and the destructor can call this again; the next Admin()
    // then connects to the new daemon.
    mAdmin.reset();
    mDaemon.reset();
  }
  Starter& GetStarter() { return mDaemon->GetStarter(); }

  // Connects and logs in at the first use and keeps that connection until StopDaemon(). A failed
  // login is recorded with EXPECT, because the ASSERT macros need a function that returns void.
  AdminClient& Admin() {
    if (!mAdmin) {
      mAdmin = std::make_unique<AdminClient>();
      mAdmin->Open(mDaemon->Port());
      const LoginOutcome outcome = mAdmin->Login("admin", kPassword, true);
      EXPECT_TRUE(outcome.logged && outcome.admin);
    }
    return *mAdmin;
  }

  // A "LaunchSources" request from the administrator; its "Error", or -1 without one.
  int32_t Launch(const std::vector<int32_t>& ids, int32_t extractorCount = -1,
                 bool rebuild = false) {
    mxml_node_t* command = X::AddElement(nullptr, P::launchSources);
    // A negative count leaves the element out altogether, whereas 0 would be sent. In the same way
    // an empty list of ids makes a request that names no source, which the daemon takes as a
    // request for all its indexes.
    if (extractorCount >= 0) X::AddInt(command, P::extractorCount, extractorCount);
    if (rebuild) X::AddBool(command, P::rebuildIndex, true);
    for (int32_t id : ids) X::AddInt(command, P::sourceID, id);
    mxml_node_t* request = X::AddElement(nullptr, P::starterAdmin);
    X::AdoptElement(request, command);
    XMLTree reply = Admin().Exchange(request);
    mxml_node_t* result = X::GetElement(reply.get(), P::result);
    return Number(X::GetElement(result, P::launchSourcesResult), P::launchError);
  }

  int32_t PortOf(int32_t id) {
    // The daemon's threads change the settings too, and the pointer leads into the settings store,
    // so the port is copied out while the mutex is held.
    StMutexLocker locker(&GetStarter().GetMutex());
    const StarterSettings::Source* source = GetStarter().GetSettingsStore().SearchSourceWithID(id);
    return source ? source->Port : -1;
  }
  // The port the settings file records for the source; 0 when it records none.
  int32_t PortInSettingsFile(int32_t id) {
    // Reads the file from disk instead of asking the daemon, which shows whether a change of the
    // port was also saved. A source that is absent gives -1, so it cannot pass for one with port
    // 0.
    XMLTree settings(X::LoadFile(mHome.SettingsPath()));
    mxml_node_t* sources = X::GetElement(settings.get(), "Sources");
    for (mxml_node_t* source = X::GetFirstChildElement(sources); source != nullptr;
         source = X::GetNextSiblingElement(source)) {
      if (Number(source, "ID") != id) continue;
      int32_t port = 0;
      X::GetConditionalInt(source, "Port", port);
      return port;
    }
    return -1;
  }

  // Names whatever lies in the folder through which parameters and results are exchanged. A folder
  // that does not exist yet counts as empty.
  std::vector<std::string> LeftoverExchangeFiles() const {
    std::vector<std::string> names;
    const std::string folder = mHome.Root() + "/run/kestrun";
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The process numbers of the fakes started for this index, one line for each launch in order of
  // time. An index that was never launched gives an empty list.
  static std::vector<std::string> Launches(const std::string& index) {
    return F::Lines(F::ReadFileText(index + "/launches"));
  }

  // The entry becomes the whole content of the file, so a second call replaces the first. The
  // machine default for the unit folder that StarterHome writes is in another file and stays.
  void SetPreference(const std::string& entry) {
    const std::string folder = mHome.Root() + "/config/kestrun";
    std::filesystem::create_directories(folder);
    F::WriteFile(folder + "/com.velmordev.KestrunPro.prefs", entry + "\n");
  }

  // The whole log since it was created. Tests that launch repeatedly note its size beforehand and
  // search only the text added after that.
  std::string Log() const { return ReadText(mHome.LogPath()); }

  StarterHome mHome;  // first: everything else lies in it
  // Must stay below mHome, because its initial value is taken from it and members are initialised
  // in the order of their declaration.
  const std::string mPrograms = mHome.Root() + "/programs";
  std::vector<std::string> mIndexes;
  std::unique_ptr<InProcessDaemon> mDaemon;
  std::unique_ptr<AdminClient> mAdmin;
};

TEST_F(LaunchTest, TheIndexersReportBecomesTheResultAndThePort) {
  struct Row {
    const char* what;
    const char* behaviour;
    int32_t result;
    int32_t port;
    const char* loggedLevel;  // a level line of the logged chain; null: no chain
  };
  // In the behaviour the second number is the port, followed by class, what, when, err and name
  // for each level. An indexer level gives 2000 plus its what (Indx 5 becomes 2005) and an engine
  // level 1000 plus its what (Kest 7 becomes 1007). The engine counts before the indexer and the
  // indexer before a file, wherever they stand in the chain. Of the file failures only what=5 has
  // a code of its own, 1017; the rest, and a missing or broken report, give 1.
  const Row rows[] = {
      {"no error", "report 7001 5101", 0, 5101, nullptr},
      {"an indexer failure", "report 0 5102 Indx 5 1 0 'index is locked'", 2005, 5102,
       "    class=Indx, what=5, when=1, err=0, name=index is locked\n"},
      {"an engine failure counts before an indexer one",
       "report 0 0 Indx 3 0 0 wrapped Kest 7 2 -4 engine", 1007, 0,
       "    class=Kest, what=7, when=2, err=-4, name=engine\n"},
      {"an indexer failure counts before a file one", "report 0 0 file 5 4 2 moved Indx 4 1 0 x",
       2004, 0, "    class=file, what=5, when=4, err=2, name=moved\n"},
      {"a file that could not be moved", "report 0 0 'std ' 7 100 0 io file 5 4 2 moved", 1017, 0,
       "    class=std , what=7, when=100, err=0, name=io\n"},
      {"another file failure", "report 0 0 file 3 6 2 stat", 1, 0, nullptr},
      {"a standard failure only", "report 0 0 'std ' 7 100 0 runtime", 1, 0, nullptr},
      {"ended before reporting", "exit 3", 1, 0, nullptr},
      {"a results file cut short", "printf 'abc' > \"$results\"", 1, 0, nullptr},
  };
  std::string sources;
  int32_t id = 100;
  std::vector<std::string> paths;
  for (const Row& row : rows) {
    paths.push_back(AddIndex(++id, row.behaviour));
    // Ports recorded from an earlier run go as soon as the index is found not running.
    sources += SourceXML(id, 1, paths.back(), "<Port>4444</Port>");
  }
  StartDaemon(sources);

  id = 100;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    ++id;
    const size_t logBefore = Log().size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Launch({id}), row.result);
    EXPECT_LT(SecondsSince(start), 20.0) << "waited for the bound instead of the report or end";
    // The port of a report is kept even if the report also carries a failure: the second row
    // answers 2005 and still records 5102. A report with port 0, or no report, leaves 0 and not
    // the 4444 of the settings file.
    EXPECT_EQ(PortOf(id), row.port);
    EXPECT_EQ(PortInSettingsFile(id), row.port);
    const std::vector<std::string> launches = Launches(paths[i]);
    ASSERT_EQ(launches.size(), 1u);
    const std::string log = Log().substr(logBefore);
    EXPECT_NE(log.find("Launching indexer (launch command) -> pid=" + launches[0] +
                       " (index: " + paths[i] + ")\n"),
              std::string::npos)
        << log;
    if (row.loggedLevel) {
      EXPECT_NE(log.find("### HIERARCHICAL EXCEPTION CAUGHT (Starter::ProtocolError) ###"),
                std::string::npos);
      EXPECT_NE(log.find(row.loggedLevel), std::string::npos) << log;
    }
    EXPECT_TRUE(LeftoverExchangeFiles().empty());
  }
  EXPECT_TRUE(GetStarter().IsServing());
}

TEST_F(LaunchTest, TheParametersFileCarriesTheLaunch) {
  struct Row {
    std::string name;
    std::string line8;
  };
  // The second row differs from the first by one character, which shows that the special name is
  // compared as a whole and not as a prefix.
  const Row rows[] = {
      {kLocalSourceName, ""},
      {std::string(kLocalSourceName) + "x", std::string(kLocalSourceName) + "x"},
      {"Projects 2024", "Projects 2024"},
  };
  std::string sources;
  std::vector<std::string> paths;
  int32_t id = 200;
  for (const Row& row : rows) {
    paths.push_back(AddIndex(++id, "report 0 5200"));
    sources += "<Source><ID>" + std::to_string(id) + "</ID><Kind>1</Kind><Name>" + row.name +
               "</Name><Path>" + paths.back() + "</Path><EncryptionPasswordAES256>" +
               EncryptedPassword("secret of " + std::to_string(id)) +
               "</EncryptionPasswordAES256></Source>";
  }
  StartDaemon(sources);

  id = 200;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    ++id;
    ASSERT_EQ(Launch({id}, 3, true), 0);
    // The fake's copy is read because the file handed to it is gone by the time the launch is
    // answered.
    const std::string copy = paths[i] + "/parameters";
    const std::string text = F::ReadFileText(copy);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = F::Lines(text);
    // One value stands on each line, so a missing or additional line would shift the meaning of
    // those after it. The first eight are compared as text; the secrets are checked further down
    // by reading the file as an indexer would.
    ASSERT_EQ(lines.size(), 10u) << text;
    EXPECT_EQ(lines[0], mPrograms + "/KSFileCrawler");
    EXPECT_EQ(lines[1], mPrograms + "/KSFileExtractor");
    EXPECT_EQ(lines[2], "3");
    EXPECT_EQ(lines[3], paths[i]);
    EXPECT_EQ(lines[4], "1") << "rebuild";
    EXPECT_EQ(lines[5], "0") << "no update";
    EXPECT_EQ(lines[6], std::to_string(id));
    EXPECT_EQ(lines[7], rows[i].line8);
    // The secrets travel encrypted only.
    EXPECT_EQ(text.find("secret of"), std::string::npos);
    IndexerLaunchParameters read;
    ASSERT_TRUE(ReadIndexerParametersFile(copy, read));
    EXPECT_EQ(read.localLoginKey, "") << "the daemon has no local login key";
    EXPECT_EQ(read.encryptionPassword, "secret of " + std::to_string(id));

    // The two exchange files: in the private temporary folder, gone afterwards.
    const std::vector<std::string> arguments = F::Lines(F::ReadFileText(paths[i] + "/arguments"));
    // The order is fixed: first the file with the parameters, then the one that takes the results.
    ASSERT_EQ(arguments.size(), 2u);
    const std::string folder = mHome.Root() + "/run/kestrun/";
    EXPECT_EQ(arguments[0].rfind(folder + "KestrunIndexerParams", 0), 0u) << arguments[0];
    EXPECT_EQ(arguments[1].rfind(folder + "KestrunIndexerResult", 0), 0u) << arguments[1];
    EXPECT_TRUE(LeftoverExchangeFiles().empty());
  }
}

TEST_F(LaunchTest, AParametersFileLeftByTheIndexerIsRemoved) {
  const std::string path = AddIndex(251, "report 0 5251");
  // The mere presence of this file makes the fake leave its parameters file lying, so that only
  // the daemon is left to remove it.
  F::WriteFile(path + "/keep-parameters", "");
  StartDaemon(SourceXML(251, 1, path));
  EXPECT_EQ(Launch({251}), 0);
  EXPECT_TRUE(LeftoverExchangeFiles().empty()) << "an encrypted secret stayed behind";
}

TEST_F(LaunchTest, ARequestNamingSourcesAnswersTheLastFailure) {
  const std::string failing = AddIndex(301, "report 0 0 Indx 5 1 0 locked");
  const std::string working = AddIndex(302, "report 0 5302");
  const std::string remote = AddIndex(303, "report 0 5303");
  StartDaemon(SourceXML(301, 1, failing) + SourceXML(302, 1, working) + SourceXML(303, 2, remote));
  struct Row {
    std::vector<int32_t> ids;
    int32_t error;
  };
  // A later success does not clear an earlier failure: 301 and then 302 gives 2005 although 302
  // works. Among several failures the last one counts, so 301 and then 999 gives 1, and the
  // reverse order gives 2005.
  const Row rows[] = {
      {{301, 302}, 2005}, {{302, 301}, 2005}, {{302}, 0},         {{999}, 1},  // no such source
      {{303}, 1},  // not an index of the daemon
      {{302, 999}, 1},    {{301, 999}, 1},    {{999, 301}, 2005},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.ids));
    // The settings file is written after every launch, also when nothing started.
    std::filesystem::remove(mHome.SettingsPath());
    EXPECT_EQ(Launch(row.ids), row.error);
    EXPECT_TRUE(std::filesystem::exists(mHome.SettingsPath()));
  }
  // Each of the two ids occurs in four rows, so four launches mean that every index named was
  // tried, also after another one in the same request had failed.
  EXPECT_EQ(Launches(failing).size(), 4u);
  EXPECT_EQ(Launches(working).size(), 4u);
  EXPECT_TRUE(Launches(remote).empty());
}

TEST_F(LaunchTest, ARequestWithoutSourcesLaunchesEveryIndex) {
  const std::string failing = AddIndex(401, "report 0 0 Indx 5 1 0 locked");
  const std::string working = AddIndex(402, "report 0 5402");
  const std::string remote = AddIndex(403, "report 0 5403");
  StartDaemon(SourceXML(401, 1, failing) + SourceXML(402, 1, working) + SourceXML(403, 2, remote));
  // The same failing index would answer 2005 if it were named. Here its failure shows neither in
  // the reply nor in the launch of the index after it.
  EXPECT_EQ(Launch({}), 0) << "failures of single indexes are not the request's";
  EXPECT_EQ(Launches(failing).size(), 1u);
  EXPECT_EQ(Launches(working).size(), 1u);
  EXPECT_TRUE(Launches(remote).empty());
  const std::string log = Log();
  EXPECT_NE(log.find("Launching indexer (launch all) -> pid=" + Launches(failing)[0]),
            std::string::npos);
  EXPECT_NE(log.find("Launching indexer (launch all) -> pid=" + Launches(working)[0]),
            std::string::npos);
  EXPECT_EQ(PortOf(402), 5402);
}

TEST_F(LaunchTest, ASourceIDThatIsNoNumberFailsAndLaunchesNothingElse) {
  const std::string path = AddIndex(451, "report 0 5451");
  StartDaemon(SourceXML(451, 1, path));
  mxml_node_t* command = X::AddElement(nullptr, P::launchSources);
  // Launch() can send only numbers, so this request is built by hand. If the unreadable id were
  // merely dropped, the list would be empty and every index would be launched.
  X::AddString(command, P::sourceID, "four hundred");
  mxml_node_t* request = X::AddElement(nullptr, P::starterAdmin);
  X::AdoptElement(request, command);
  XMLTree reply = Admin().Exchange(request);
  mxml_node_t* result =
      X::GetElement(X::GetElement(reply.get(), P::result), P::launchSourcesResult);
  EXPECT_EQ(Number(result, P::launchError), 1);
  EXPECT_TRUE(Launches(path).empty()) << "taken for a request naming no source";
}

TEST_F(LaunchTest, OnlyAnAdministratorsRequestLaunches) {
  const std::string path = AddIndex(501, "report 0 5501");
  StartDaemon(SourceXML(501, 1, path));
  struct Row {
    bool logged, admin;
  };
  // The Starter is called directly because over a connection a batch without the administrator
  // login is answered before it gets this far. Both flags are needed: admin without logged is
  // refused with error 3 as well.
  for (const Row& row : {Row{false, false}, Row{true, false}, Row{false, true}}) {
    SCOPED_TRACE(std::to_string(row.logged) + std::to_string(row.admin));
    XMLTree request(X::AddElement(nullptr, P::launchSources));
    X::AddInt(request.get(), P::sourceID, 501);
    XMLTree reply(GetStarter().LaunchSources(row.logged, row.admin, request.get()));
    ASSERT_NE(reply.get(), nullptr);
    EXPECT_EQ(X::GetElementName(reply.get()), P::launchSourcesResult);
    EXPECT_EQ(Number(reply.get(), P::launchError), 3);
  }
  EXPECT_TRUE(Launches(path).empty());
}

TEST_F(LaunchTest, ARunningIndexIsNotStartedTwice) {
  // The Config that the fake writes names its process, which the running check needs to recognise
  // it. After its report it stays alive until the destructor ends it.
  const std::string path = AddIndex(601, "config\nreport 0 5601\nstay");
  StartDaemon(SourceXML(601, 1, path));
  ASSERT_EQ(Launch({601}), 0);
  ASSERT_EQ(Launches(path).size(), 1u);
  EXPECT_EQ(Launch({601}), 0) << "an index that runs counts as launched";
  EXPECT_EQ(Launch({}), 0);
  EXPECT_EQ(Launches(path).size(), 1u) << "a second indexer was started";
  EXPECT_EQ(PortOf(601), 5601);
  EXPECT_TRUE(GetStarter().IsSourceRunning(601));
}

TEST_F(LaunchTest, AnIndexerThatEndsAfterItsReportIsNotRunningAndLeavesNoZombie) {
  // It ends a moment after its report, when the daemon's loop has gone back to waiting:
  // only the running check is left to collect it.
  const std::string path = AddIndex(651, "config\nreport 0 5651\nsleep 0.5");
  StartDaemon(SourceXML(651, 1, path));
  ASSERT_EQ(Launch({651}), 0);
  ASSERT_EQ(PortOf(651), 5651);
  const int32_t pid = std::stoi(Launches(path).at(0));
  // Its Config still names it, as after a crash.
  ASSERT_TRUE(WaitUntil([pid] { return !KsProcessIsRunning(pid); }));
  // This call does the work that the next lines check: it finds the process ended although the
  // Config names it, collects it and clears the port in memory and in the file. It therefore has
  // to come before them.
  EXPECT_FALSE(GetStarter().IsSourceRunning(651));
  EXPECT_EQ(PortOf(651), 0);
  EXPECT_EQ(PortInSettingsFile(651), 0);
  EXPECT_TRUE(ProcessGone(pid)) << "the ended indexer was not collected";
}

TEST_F(LaunchTest, AnIndexerThatNeverReportsIsStopped) {
  SetPreference("IndexerStartTimeout = int:1");
  struct Row {
    const char* what;
    const char* behaviour;
    double atLeast, below;  // seconds the launch takes
  };
  // The first fake ends soon after the one second allowed for a report. The second ignores the
  // termination signal, and its lower bound of 10.5 s requires the daemon to wait more than nine
  // seconds after asking before it ends the process by force.
  const Row rows[] = {
      {"ends when asked to", "stay", 0.9, 8},
      {"ignores the request to end", "trap '' TERM\nstay", 10.5, 25},
  };
  std::string sources;
  std::vector<std::string> paths;
  int32_t id = 700;
  for (const Row& row : rows) {
    paths.push_back(AddIndex(++id, row.behaviour));
    sources += SourceXML(id, 1, paths.back());
  }
  const std::string working = AddIndex(709, "report 0 5709");
  sources += SourceXML(709, 1, working);
  StartDaemon(sources);

  id = 700;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    ++id;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Launch({id}), 1);
    const double took = SecondsSince(start);
    EXPECT_GE(took, row.atLeast);
    EXPECT_LT(took, row.below);
    const std::vector<std::string> launches = Launches(paths[i]);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_NE(Log().find("Launching indexer: no report from pid=" + launches[0] +
                         " after 1 s, stopping it\n"),
              std::string::npos);
    EXPECT_TRUE(ProcessGone(std::stoi(launches[0]))) << "still there, or left a zombie";
    EXPECT_TRUE(LeftoverExchangeFiles().empty());
    // The daemon goes on serving, and launching.
    EXPECT_TRUE(GetStarter().IsServing());
    // Launched after each row, so a launch that ran into the timeout must not block the ones that
    // follow.
    EXPECT_EQ(Launch({709}), 0);
  }
}

TEST_F(LaunchTest, ALineBreakInAPathOrNameStartsNothing) {
  const std::string working = AddIndex(809, "report 0 5809");
  StartDaemon(SourceXML(809, 1, working));
  struct Row {
    const char* what;
    std::string path;
    std::string name;
  };
  // The parameters file has one value per line, with the path on the fourth and the rebuild flag
  // on the fifth. Written as it is, this path would put "report 0 1" where the indexer expects the
  // flag.
  const std::string inPath = AddIndex(801, "report 0 5801");
  const std::string inName = AddIndex(802, "report 0 5802");
  const Row rows[] = {
      {"in the path", inPath + "\nreport 0 1", "Plain"},
      {"in the name", inName, "Two\nlines"},
  };
  int32_t id = 800;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ++id;
    {
      // The sources go straight into the running daemon's store, so its mutex is needed. The block
      // ends before Launch(), whose handling in the daemon takes the same mutex and would
      // otherwise wait for this thread.
      StMutexLocker locker(&GetStarter().GetMutex());
      StarterSettings::Source source;
      source.ID = id;
      source.Name = row.name;
      source.Path = row.path;
      GetStarter().GetSettingsStore().Sources.push_back(source);
    }
    const size_t logBefore = Log().size();
    EXPECT_EQ(Launch({id}), 1);
    const std::string log = Log().substr(logBefore);
    // Error 1 has many causes, an unknown id among them, so the log has to show that the launch
    // itself refused the line break.
    EXPECT_NE(log.find("### HIERARCHICAL EXCEPTION CAUGHT (Starter::LaunchSource()) ###\n"
                       "    class=Laun, what=1"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Launching indexer ("), std::string::npos) << "an indexer was started";
    EXPECT_TRUE(LeftoverExchangeFiles().empty());
    EXPECT_TRUE(GetStarter().IsServing());
    EXPECT_EQ(Launch({809}), 0) << "the daemon stopped launching";
  }
  EXPECT_TRUE(Launches(inPath).empty());
  EXPECT_TRUE(Launches(inName).empty());
}

TEST_F(LaunchTest, IndexesAreLaunchedAtStart) {
  const std::string background = AddIndex(901, "report 0 5901");
  const std::string plain = AddIndex(902, "report 0 5902");
  const std::string sources =
      SourceXML(901, 1, background, "<RunInBackground>true</RunInBackground>") +
      SourceXML(902, 1, plain);
  struct Row {
    std::vector<std::string> arguments;
    const char* reason;
    size_t plainLaunches;
  };
  const Row rows[] = {
      {{}, "launch background", 0},
      {{"-launch"}, "launch all", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // The traces of the previous row would spoil the counts and the search in the log. In the
    // first row there is nothing to remove, which is no error.
    std::filesystem::remove(background + "/launches");
    std::filesystem::remove(plain + "/launches");
    std::filesystem::remove(mHome.LogPath());
    StartDaemon(sources, row.arguments);
    // Checked without waiting: the test relies on the launches at start being finished, with their
    // reports taken in, when StartDaemon() returns.
    ASSERT_EQ(Launches(background).size(), 1u);
    EXPECT_EQ(Launches(plain).size(), row.plainLaunches);
    EXPECT_NE(Log().find(std::string("Launching indexer (") + row.reason +
                         ") -> pid=" + Launches(background)[0]),
              std::string::npos);
    EXPECT_EQ(PortOf(901), 5901);
    StopDaemon();
  }
}

TEST_F(LaunchTest, ADueScheduleLaunchesAnUpdateAndPlacesTheNextOne) {
  // The last update ended five days from now on the real clock, ten minutes ago on the
  // daemon's: only a daemon that asks its own clock finds the schedule due.
  const int64_t realNow = CDateTime::CurrentSeconds();
  const int64_t lastStop = realNow + 5 * 86400;
  const int64_t daemonNow = lastStop + 600;
  const std::string path = AddIndex(951, "report 0 5951");
  XMLTree config(X::AddElement(nullptr, "Config"));
  mxml_node_t* state = X::AddElement(config.get(), "IndexState");
  X::AddDateTime(state, "LastUpdateStartDate", lastStop - 60);
  X::AddDateTime(state, "LastUpdateStopDate", lastStop);
  X::SaveFile(path + "/Config", config.get(), 0644);

  // A ScheduledDay of -2 stands for an interval of two minutes. The update was thus due at
  // lastStop + 120, which is 480 s in the past for the daemon's clock at lastStop + 600, but days
  // ahead for the real one.
  StartDaemon(SourceXML(951, 1, path,
                        "<ScheduledUpdate>true</ScheduledUpdate><ScheduledDay>-2</ScheduledDay>"),
              {}, [daemonNow](Starter& starter) {
                StarterSettings::Services services = starter.GetSettingsStore().GetServices();
                // Only the clock is replaced; the other services stay as they were. The value is
                // captured by copy because the daemon keeps this function and outlives the test's
                // body, being stopped only in the fixture's destructor.
                services.now = [daemonNow] { return daemonNow; };
                starter.GetSettingsStore().SetServices(services);
              });
  ASSERT_TRUE(WaitUntil([&] { return PortOf(951) == 5951; })) << "not launched";
  const std::vector<std::string> lines = F::Lines(F::ReadFileText(path + "/parameters"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[2], "0") << "extractor count";
  EXPECT_EQ(lines[4], "0") << "no rebuild";
  EXPECT_EQ(lines[5], "1") << "an update";
  EXPECT_NE(Log().find("Launching indexer (launch scheduled) -> pid="), std::string::npos);
  {
    StMutexLocker locker(&GetStarter().GetMutex());
    const StarterSettings::Source* source = GetStarter().GetSettingsStore().SearchSourceWithID(951);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->NextScheduledUpdate, daemonNow + 120) << "counted from the launch";
  }
  // Until then the daemon's clock does not move, so it is not launched again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Launches(path).size(), 1u);
}

TEST_F(LaunchTest, WhileAnIndexerStartsTheDaemonStillAnswers) {
  // A Config without update dates makes the schedule due at once; the fake reports only
  // when the test lets it.
  const std::string path = AddIndex(971,
                                    "while [ ! -e \"$index/go\" ]; do sleep 0.05; done\n"
                                    "report 0 5971");
  F::WriteFile(path + "/Config", "<Config></Config>\n");
  // Bounded, so that a daemon that keeps its mutex answers late rather than never.
  SetPreference("IndexerStartTimeout = int:10");
  StartDaemon(SourceXML(971, 1, path,
                        "<ScheduledUpdate>true</ScheduledUpdate><ScheduledDay>-30</ScheduledDay>"));
  // The fake has recorded its start but cannot report before the file "go" exists, so from here on
  // the daemon is waiting within a launch.
  ASSERT_TRUE(WaitUntil([&] { return Launches(path).size() == 1; })) << "not launched";
  // A login and a source list need the Starter's mutex, which the waiting launch gives up.
  XMLTree sources = Admin().Exchange(X::AddElement(nullptr, P::getSources));
  mxml_node_t* source = X::GetElement(sources.get(), P::source);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(Number(source, P::sourceID), 971);
  EXPECT_EQ(Number(source, P::sourcePort), 0);
  // Looked at after the reply: a daemon that kept its mutex would have answered only after giving
  // up on the fake and stopping it, and the process would be gone.
  EXPECT_TRUE(KsProcessIsRunning(std::stoi(Launches(path)[0])))
      << "answered only once the launch was over";
  F::WriteFile(path + "/go", "");
  EXPECT_TRUE(WaitUntil([&] { return PortOf(971) == 5971; }));
}

TEST_F(LaunchTest, TheDetailedLaunchLogFollowsABooleanPreferenceOnly) {
  const std::string path = AddIndex(961, "report 0 5961");
  StartDaemon(SourceXML(961, 1, path));
  struct Row {
    const char* preference;
    bool detailed;
  };
  // Only the boolean type with the value true switches the details on; a string or a number that
  // looks like yes does not. The last row follows the true one on purpose of order: without the
  // entry the same running daemon must fall silent again.
  const Row rows[] = {
      {"LogLaunchSource = string:YES", false},
      {"LogLaunchSource = int:1", false},
      {"LogLaunchSource = bool:false", false},
      {"LogLaunchSource = bool:true", true},
      {"# none", false},
  };
  const std::string detailedLines[] = {
      "Starter::LaunchSource(srcID=961, rebuild=0, update=0, reason=0)\n",
      "    src #0: kind=1, id=961\n",
      "    IsSourceRunning = false\n",
      "    indexerSpec.Exist() = true (" + mPrograms + "/KSServerFileIndexer)\n",
      "    indexer port = 5961\n",
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.preference);
    SetPreference(row.preference);  // read afresh by every launch
    const size_t logBefore = Log().size();
    ASSERT_EQ(Launch({961}), 0);
    const std::string log = Log().substr(logBefore);
    for (const std::string& line : detailedLines) {
      // One comparison serves both cases: with the preference on every one of the lines must be
      // there, and otherwise none of them may be.
      EXPECT_EQ(log.find(line) != std::string::npos, row.detailed) << line << "in\n" << log;
    }
  }
}

}  // namespace
