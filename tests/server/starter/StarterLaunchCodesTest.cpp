// The launch codes of indexes that the real indexer cannot open: the daemon (in this
// process) starts the built KSServerFileIndexer, whose start-up stops at the engine's
// refusal and reports it in the results file; the daemon turns the chain into the code
// administrators receive. Their application offers to rebuild (and so delete) an index for
// 1006 to 1010 only, and reads 1017 as an index another process holds.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/Kestrun.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "server/starter/DaemonTestSupport.h"

namespace {

using namespace daemon_test;

// The engine's creator and type codes of the indexer's indexes.
kestrun_test::OpenOptions IndexerIndex(const std::string& password = "") {
  kestrun_test::OpenOptions options;
  options.creator = KsClassCode("KsRn");
  options.type = KsClassCode("Indx");
  options.password = password;
  return options;
}

class LaunchCodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(mPrograms);
    const std::string indexer = BuiltProgram("KS_INDEXER_PROGRAM", "bin/KSServerFileIndexer");
    ASSERT_TRUE(std::filesystem::exists(indexer)) << indexer;
    std::filesystem::create_symlink(indexer, mPrograms + "/KSServerFileIndexer");
  }

  std::string Package(const std::string& name) const {
    return mHome.Root() + "/indexes/" + name + ".ksindex";
  }

  // Starts the daemon with one source per package; the password of each is the settings'
  // one for its index.
  void StartDaemon(const std::vector<std::pair<std::string, std::string>>& sources) {
    std::string xml;
    int32_t id = 100;
    for (const auto& [path, password] : sources) {
      const std::string number = std::to_string(++id);
      xml += "<Source><ID>" + number + "</ID><Kind>1</Kind><Name>Index " + number +
             "</Name><Path>" + path + "</Path>";
      if (!password.empty()) {
        xml += "<EncryptionPasswordAES256>" + EncryptedPassword(password) +
               "</EncryptionPasswordAES256>";
      }
      xml += "</Source>";
    }
    mHome.WriteSettings("<Sources>" + xml + "</Sources>");
    mDaemon = std::make_unique<InProcessDaemon>(std::vector<std::string>{}, "0",
                                                mPrograms + "/KSServerStarter");
    mDaemon->Start();
    mAdmin = std::make_unique<AdminClient>();
    mAdmin->Open(mDaemon->Port());
    const LoginOutcome outcome = mAdmin->Login("admin", kPassword, true);
    ASSERT_TRUE(outcome.logged && outcome.admin);
  }

  // The administrator's "LaunchSources" for one source: its "Error".
  int32_t Launch(int32_t id) {
    mxml_node_t* command = X::AddElement(nullptr, P::launchSources);
    X::AddInt(command, P::sourceID, id);
    mxml_node_t* request = X::AddElement(nullptr, P::starterAdmin);
    X::AdoptElement(request, command);
    XMLTree reply = mAdmin->Exchange(request);
    mxml_node_t* result = X::GetElement(reply.get(), P::result);
    return Number(X::GetElement(result, P::launchSourcesResult), P::launchError);
  }

  void TearDown() override {
    mAdmin.reset();
    mDaemon.reset();
  }

  StarterHome mHome;  // first: everything else lies in it
  const std::string mPrograms = mHome.Root() + "/programs";
  kestrun_test::PathComparator mComparator;
  std::unique_ptr<InProcessDaemon> mDaemon;
  std::unique_ptr<AdminClient> mAdmin;
};

TEST_F(LaunchCodesTest, EachEngineRefusalReachesTheAdministratorsAsItsCode) {
  struct Row {
    const char* what;
    std::string path;
    std::string settingsPassword;
    int32_t code;
  };
  const std::vector<Row> rows = {
      // A sound index that a rebuild would delete: never a damaged-index code.
      {"encrypted, the settings hold another password", Package("Encrypted"), "wrong", 1021},
      {"encrypted, the settings hold none", Package("Encrypted"), "", 1021},
      {"not encrypted, the settings hold a password", Package("Plain"), "secret", 1011},
      // Another process has the index open for writing.
      {"held by another process", Package("Held"), "", 1017},
      // Damaged or unreadable: the rebuild offer is right.
      {"another program's index", Package("Foreign"), "", 1006},
      {"a newer format", Package("Newer"), "", 1007},
      {"a damaged database", Package("Damaged"), "", 1009},
  };
  {
    kestrun_test::OpenEngine(Package("Encrypted"), mComparator, IndexerIndex("right"))->Close();
    kestrun_test::OpenEngine(Package("Plain"), mComparator, IndexerIndex())->Close();
    kestrun_test::OpenOptions foreign = IndexerIndex();
    foreign.creator = KsClassCode("Othr");
    kestrun_test::OpenEngine(Package("Foreign"), mComparator, foreign)->Close();
    kestrun_test::OpenOptions newer = IndexerIndex();
    newer.major = 4;
    kestrun_test::OpenEngine(Package("Newer"), mComparator, newer)->Close();
    kestrun_test::OpenEngine(Package("Damaged"), mComparator, IndexerIndex())->Close();
    std::filesystem::resize_file(kestrun_test::FirstShardFolder(Package("Damaged")) + "/iamglass",
                                 10);
  }
  const std::unique_ptr<Kestrun> holder =
      kestrun_test::OpenEngine(Package("Held"), mComparator, IndexerIndex());

  std::vector<std::pair<std::string, std::string>> sources;
  for (const Row& row : rows) sources.emplace_back(row.path, row.settingsPassword);
  StartDaemon(sources);

  int32_t id = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Launch(++id), row.code);
  }
  // The daemon's log carries each chain, with the engine's level.
  const std::string log = KsReadFile(mHome.LogPath());
  EXPECT_NE(log.find("class=Kest, what=" + std::to_string(Kestrun::kKestEncrypted)),
            std::string::npos)
      << log;
  holder->Close();
}

}  // namespace
