// The index commands and the progress against the real daemon and its indexer: an update
// of a small tree reaches idle with the tree's documents, one path updated alone, abort,
// compact, the garbage documents of a random-token file, stop and start, and commands to a
// stopped index failing at once; and ks-admin's index sub-commands.
#include <sys/stat.h>

#include <random>

#include "client/daemon/DaemonFixture.h"
#include "client/engine/LoginAnswer.h"

namespace engine_test {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A tree of ordinary texts sharing their words, and one file of random tokens that no
// other document holds.
std::string MakeTree(const std::string& root, int texts) {
  std::string tree = root + "/tree";
  mkdir(tree.c_str(), 0700);
  for (int i = 0; i < texts; ++i) {
    WriteFile(tree + "/note" + std::to_string(i) + ".txt",
              "the quarterly report about apples and pears, number " + std::to_string(i) + "\n");
  }
  std::mt19937 random(7);
  std::string tokens;
  for (int i = 0; i < 400; ++i) {
    std::string token;
    for (int c = 0; c < 9; ++c) token += char('a' + random() % 26);
    tokens += token + " ";
  }
  WriteFile(tree + "/garbage.txt", tokens + "\n");
  return tree;
}

// The query port of the daemon's one index, once its settings file records it.
uint16_t IndexPort(const PrivateHome& home) {
  const std::string path = home.DataHome() + "/Kestrun Server/Kestrun Starter Settings.kssstg";
  const std::regex port("<Sources>[\\s\\S]*?<Port>([0-9]+)</Port>");
  uint16_t found = 0;
  WaitUntil([&] {
    const std::string text = ReadText(path);
    std::smatch match;
    if (std::regex_search(text, match, port)) found = uint16_t(std::stoi(match[1]));
    return found != 0;
  });
  return found;
}

// Sets the index's one location as an administrator does, on its query port.
bool SetOneLocation(uint16_t port, const std::string& tree) {
  CSSLConnection connection;
  connection.SetPeer("127.0.0.1", port);
  connection.Connect(10);
  const std::string hello = "Hello Kestrun\n";
  connection.Write(hello.data(), hello.size(), 10);
  std::string line;
  connection.ReadLine(line, 10, 256);
  connection.ReadLine(line, 10, 256);
  CDataCompressor compressor;
  auto exchange = [&](mxml_node_t* request) {
    X::SendXMLToConnection(&connection, 10, CompressionMethod::None, nullptr, true, request,
                           nullptr);
    std::string header;
    connection.ReadLine(header, 30, X::kMaxHeaderLineLength);
    return XMLTree(X::ReceiveXMLFromConnection(&connection, 30, header, &compressor));
  };
  mxml_node_t* info = X::AddElement(nullptr, "KestrunQuery");
  X::AddElement(info, "GetIndexInfo");
  XMLTree infoReply = exchange(info);
  std::string challenge;
  X::GetConditionalString(X::GetElement(infoReply.get(), "IndexInfo"), "ChallengeKey", challenge);
  mxml_node_t* query = X::AddElement(nullptr, "KestrunQuery");
  mxml_node_t* login = X::AddElement(query, "Login");
  X::AddString(login, "User", kAdmin);
  X::AddString(login, "PasswordHash", client_engine::LoginAnswer(kPassword, challenge));
  X::AddBool(login, "Admin", true);
  exchange(query);
  mxml_node_t* admin = X::AddElement(nullptr, "KestrunAdmin");
  mxml_node_t* settings = X::AddElement(X::AddElement(admin, "SetSettings"), "IndexSettings");
  X::AddBool(settings, "StoreContents", true);
  mxml_node_t* location = X::AddElement(X::AddElement(settings, "IndexedLocations"), "Location");
  X::AddBool(location, "Enabled", true);
  X::AddString(location, "Path", tree);
  X::AddInt(location, "FileTypes", 1048575);
  X::AddInt(location, "IndexInvisibleFlags", 2);
  X::AddInt(location, "CustomLocationVersion", 1);
  XMLTree reply = exchange(admin);
  bool success = false;
  X::GetConditionalBool(X::GetElement(reply.get(), "Result"), "Success", success);
  return success;
}

// The outcome of the collection command result with tag, pumping the engine.
std::optional<bool> WaitResult(KSSearchCenterRef center, KSCommandTag tag,
                               double seconds = kWaitSeconds) {
  std::optional<bool> outcome;
  WaitUntil(
      [&] {
        KSIdle(center);
        KSCollectionRef collection = nullptr;
        KSCommandTag finished = 0;
        bool succeeded = false;
        while (KSGetNextCollectionCommandResult(center, &collection, &finished, &succeeded)) {
          if (finished == tag) outcome = succeeded;
        }
        return outcome.has_value();
      },
      seconds);
  return outcome;
}

class IndexCommands : public ClientEngineDaemon {
 protected:
  // The engine on the local starter, with its index running and connected.
  void Open() {
    mCenter = LocalCenter(mServer, kAdmin, kPassword);
    KSConnectSource(mServer, true, false);
    ASSERT_TRUE(WaitUntil([&] {
      mIndex = KSCountSources(mCenter) > 1 ? KSGetSourceAt(mCenter, 1) : nullptr;
      return mIndex && Describe(mIndex).state == kKSRunRunning &&
             Describe(mIndex).runningState == kKSStateConnected;
    }));
    mCollection = Describe(mIndex).collection;
  }
  void TearDown() override {
    if (mCenter) KSReleaseSearchCenter(mCenter);
  }

  KSIndexingProgress Progress() {
    KSIndexingProgress progress;
    KSGetIndexingProgress(mCollection, &progress);
    return progress;
  }

  KSSearchCenterRef mCenter = nullptr;
  KSSourceRef mServer = nullptr;
  KSSourceRef mIndex = nullptr;
  KSCollectionRef mCollection = nullptr;
};

TEST_F(IndexCommands, UpdateReachesIdleWithTheTreeAndTheCommandsAnswer) {
  const int texts = 5;
  const std::string tree = MakeTree(mHome.Root(), texts);
  Open();
  const KSSourceInfos infos = Describe(mIndex);
  EXPECT_TRUE(infos.isLocal);
  EXPECT_FALSE(infos.removable);
  EXPECT_EQ(infos.collectionServerSettings, Describe(mServer).serverSettings);
  EXPECT_TRUE(Describe(mServer).isLocal);
  EXPECT_FALSE(Describe(mServer).removable);
  EXPECT_EQ(Describe(mServer).state, kKSRunRunning);
  EXPECT_EQ(Describe(mServer).runningState, kKSStateConnected);
  ASSERT_TRUE(SetOneLocation(IndexPort(mHome), tree));

  ASSERT_EQ(WaitResult(mCenter, KSUpdateIndex(mCollection)), std::optional<bool>(true));
  const int64_t documents = texts + 1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const KSIndexingProgress progress = Progress();
        return progress.status == 100 && progress.fileCount == documents;
      },
      30))
      << "status " << Progress().status << ", documents " << Progress().fileCount;
  const KSIndexingProgress progress = Progress();
  EXPECT_GT(progress.indexSizeKB, 0);
  EXPECT_GT(progress.lastUpdateDate, 0);
  EXPECT_TRUE(progress.pathsHavingPrivilegeError.empty());

  // One index: the synthetic progress is its own.
  KSIndexingProgress all;
  KSGetSyntheticIndexingProgress(mCenter, &all, nullptr);
  EXPECT_EQ(all.status, 100);
  EXPECT_EQ(all.fileCount, documents);
  KSGetSyntheticIndexingProgress(mCenter, &all, mServer);
  EXPECT_EQ(all.fileCount, documents);

  // One path alone, once the engine knows the index's new location.
  WriteFile(tree + "/late.txt", "the quarterly report came late\n");
  EXPECT_FALSE(KSUpdatePathForRelevantCollections(mCenter, nullptr, "/elsewhere/late.txt"));
  KSUpdateSourceStatus(mIndex);
  ASSERT_TRUE(WaitUntil([&] {
    return KSUpdatePathForRelevantCollections(mCenter, mServer, (tree + "/late.txt").c_str());
  }));
  EXPECT_TRUE(WaitUntil([&] { return Progress().fileCount == documents + 1; }, 30));
  // Paths are taken by name with "." and ".." resolved: one that leaves the location that
  // way is no path of the index, one that stays in it is; a relative path is none.
  EXPECT_FALSE(
      KSUpdatePathForRelevantCollections(mCenter, mServer, (tree + "/../elsewhere").c_str()));
  EXPECT_TRUE(
      KSUpdatePathForRelevantCollections(mCenter, mServer, (tree + "/./sub/../late.txt").c_str()));
  EXPECT_FALSE(KSUpdatePathForRelevantCollections(mCenter, mServer, "late.txt"));

  // The random tokens are the one garbage document.
  std::vector<KSGarbageDocument> garbage;
  EXPECT_FALSE(KSGetGarbageDocuments(mCollection, &garbage));
  ASSERT_EQ(WaitResult(mCenter, KSRequestGarbageDocuments(mCollection, 100)),
            std::optional<bool>(true));
  ASSERT_TRUE(KSGetGarbageDocuments(mCollection, &garbage));
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(garbage[0].path, tree + "/garbage.txt");
  EXPECT_GT(garbage[0].garbageFactor, 0.5f);
  EXPECT_LE(garbage[0].garbageFactor, 1.0f);

  struct Case {
    const char* name;
    KSCommandTag (*call)(KSCollectionRef);
  };
  for (const Case& command : {Case{"abort", KSAbortUpdateIndex}, Case{"compact", KSCompactIndex},
                              Case{"reset", KSResetPathsHavingPrivilegeError}}) {
    SCOPED_TRACE(command.name);
    EXPECT_EQ(WaitResult(mCenter, command.call(mCollection)), std::optional<bool>(true));
  }

  // ks-admin, once this engine's administrator has gone, reads the same.
  const std::string name = Describe(mIndex).name;
  KSReleaseSearchCenter(mCenter);
  mCenter = nullptr;
  const auto [status, out] = RunAdmin("--user admin --password-stdin index '" + name + "' status");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "running\t100\t" + std::to_string(documents + 1) + "\t0/0\n");
  const auto [updated, updateOut] =
      RunAdmin("--user admin --password-stdin index '" + name + "' update");
  EXPECT_EQ(updated, 0) << updateOut;
  EXPECT_EQ(updateOut, "ok\n");
}

TEST_F(IndexCommands, StopAndStartGoThroughTheServerAndAStoppedIndexRefusesAtOnce) {
  Open();
  ASSERT_EQ(WaitResult(mCenter, KSQuitSource(mIndex, false, false)), std::optional<bool>(true));
  ASSERT_TRUE(WaitUntil([&] { return Describe(mIndex).state == kKSRunStopped; }));
  EXPECT_FALSE(Describe(mIndex).running);

  // Nothing carries a command to a stopped index: each fails at the next pump.
  for (KSCommandTag (*call)(KSCollectionRef) : {KSUpdateIndex, KSCompactIndex, KSArchiveIndex}) {
    const KSCommandTag tag = call(mCollection);
    EXPECT_NE(tag, 0);
    EXPECT_EQ(WaitResult(mCenter, tag, 0.2), std::optional<bool>(false));
  }
  KSIndexingProgress progress;
  EXPECT_EQ(WaitResult(mCenter, KSGetIndexingProgress(mCollection, &progress), 0.2),
            std::optional<bool>(false));

  ASSERT_EQ(WaitResult(mCenter, KSLaunchSource(mIndex, false, 0, false), 60),
            std::optional<bool>(true));
  ASSERT_TRUE(WaitUntil([&] {
    return Describe(mIndex).state == kKSRunRunning &&
           Describe(mIndex).runningState == kKSStateConnected;
  }));

  // A relaunch (and a rebuild) stops the running index, waits for its end and starts it
  // again.
  struct Restart {
    const char* name;
    KSCommandTag (*call)(KSSourceRef);
  };
  for (const Restart& restart :
       {Restart{"relaunch", KSRelaunchIndex},
        Restart{"rebuild", [](KSSourceRef index) { return KSRebuildIndex(index, 0); }}}) {
    SCOPED_TRACE(restart.name);
    const int32_t connections = Describe(mIndex).connectCount;
    ASSERT_EQ(WaitResult(mCenter, restart.call(mIndex), 60), std::optional<bool>(true));
    EXPECT_TRUE(WaitUntil([&] {
      return Describe(mIndex).runningState == kKSStateConnected &&
             Describe(mIndex).connectCount > connections;
    }));
  }

  const std::string name = Describe(mIndex).name;
  KSReleaseSearchCenter(mCenter);
  mCenter = nullptr;
  const std::string index = "--user admin --password-stdin index '" + name + "' ";
  struct Step {
    const char* command;
    int status;
    const char* out;
  };
  const Step steps[] = {
      {"stop", 0, "ok\n"},       {"status", 0, "stopped\t0\t0\t0/0\n"},
      {"update", 1, "failed\n"}, {"start", 0, "ok\n"},
      {"abort", 0, "ok\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    const auto [status, out] = RunAdmin(index + step.command);
    EXPECT_EQ(status, step.status) << out;
    EXPECT_EQ(out, step.out);
  }
}

}  // namespace
}  // namespace engine_test
