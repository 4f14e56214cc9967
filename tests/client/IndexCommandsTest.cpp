// What a real index cannot be made to show on demand, against a scripted daemon with two
// scripted indexes: the blacklist flag read and cleared once per change, the synthetic
// progress over two indexes, and the updates of every index in turns of the maximum.
#include <map>

#include "client/EngineTestSupport.h"

namespace engine_test {
namespace {

// What a scripted index says in its status, and the updates it was asked for.
struct IndexScript {
  std::mutex mutex;
  int32_t status = 100;
  int64_t documents = 0;
  int32_t done = 0;
  int32_t total = 0;
  bool blacklist = false;
  int updates = 0;
};

// A query port that greets as an index, logs in anyone as administrator and answers the
// administration commands from its script.
class ScriptedIndex : public ScriptedAdminIndex {
 public:
  explicit ScriptedIndex(IndexScript& script)
      : ScriptedAdminIndex([&script](const std::string& name, mxml_node_t*, mxml_node_t* result) {
          std::lock_guard<std::mutex> lock(script.mutex);
          if (name == "GetIndexStatus") {
            mxml_node_t* status = X::AddElement(result, "IndexStatus");
            X::AddInt(status, "Status", script.status);
            X::AddInt(status, "Task", 0);
            if (script.status == 201) {
              X::AddInt(status, "ItemsDone", script.done);
              X::AddInt(status, "ItemsTotal", script.total);
            }
            if (script.blacklist) X::AddBool(status, "BlacklistUpdated", true);
            X::AddInt64(status, "DocumentCount", script.documents);
          } else if (name == "UpdateIndex") {
            ++script.updates;
          }
        }) {}
};

// A daemon that logs in anyone and lists the two scripted indexes as running.
class TwoIndexDaemon {
 public:
  TwoIndexDaemon(uint16_t first, uint16_t second)
      : mIndexPorts{first, second},
        mPeer(kStarterWelcome, kStarterVersion,
              [this](CSSLConnection& connection, mxml_node_t* message) {
                return Handle(connection, message);
              }) {}

  uint16_t Port() const { return mPeer.Port(); }

 private:
  bool Handle(CSSLConnection& connection, mxml_node_t* message) {
    mxml_node_t* reply = StarterLoginAnswer(message);
    if (!reply && X::GetElementName(message) == std::string("GetSources")) {
      reply = X::AddElement(nullptr, "GetSourcesResult");
      for (int i = 0; i < 2; ++i) {
        mxml_node_t* source = X::AddElement(reply, "Source");
        X::AddInt(source, "SourceKind", 1);
        X::AddInt(source, "SourceID", i + 1);
        X::AddString(source, "SourceName", "Index " + std::to_string(i + 1));
        X::AddInt(source, "SourcePort", mIndexPorts[i]);
        X::AddBool(source, "SourceRunning", true);
      }
    }
    if (reply) ScriptedPeer::Reply(connection, reply);
    return true;
  }

  uint16_t mIndexPorts[2];
  ScriptedPeer mPeer;  // last: its thread ends before the members it reads
};

class TwoScriptedIndexes : public ::testing::Test {
 protected:
  void SetUp() override {
    // At most one update at a time.
    mCenter = KSInitSearchCenter(nullptr, nullptr, true, false, 0);
    KSSourceRef server = KSAddSource(mCenter, "127.0.0.1", mDaemon.Port(), false, true, false);
    KSSetSourceLogin(server, "admin", "secret", "", false);
    KSConnectSource(server, true, false);
    ASSERT_TRUE(WaitUntil([&] {
      if (KSCountSources(mCenter) < 3) return false;
      mFirst = KSGetSourceAt(mCenter, 1);
      mSecond = KSGetSourceAt(mCenter, 2);
      KSIndexingProgress progress;
      // Connected, and each status once kept.
      for (KSSourceRef index : {mFirst, mSecond}) {
        if (Describe(index).runningState != kKSStateConnected) return false;
        KSGetIndexingProgress(Describe(index).collection, &progress);
        if (progress.status == 0) return false;
      }
      return true;
    }));
  }
  void TearDown() override { KSReleaseSearchCenter(mCenter); }

  void Script(IndexScript& script, int32_t status, int64_t documents, bool blacklist) {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.status = status;
    script.documents = documents;
    script.blacklist = blacklist;
  }
  static int Updates(IndexScript& script) {
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.updates;
  }
  // The index's progress once its kept status shows documents.
  KSIndexingProgress ProgressWith(KSSourceRef index, int64_t documents) {
    KSIndexingProgress progress;
    WaitUntil([&] {
      KSGetIndexingProgress(Describe(index).collection, &progress);
      return progress.fileCount == documents;
    });
    return progress;
  }

  IndexScript mScripts[2];
  ScriptedIndex mIndexes[2] = {ScriptedIndex(mScripts[0]), ScriptedIndex(mScripts[1])};
  TwoIndexDaemon mDaemon{mIndexes[0].Port(), mIndexes[1].Port()};
  KSSearchCenterRef mCenter = nullptr;
  KSSourceRef mFirst = nullptr;
  KSSourceRef mSecond = nullptr;
};

TEST_F(TwoScriptedIndexes, BlacklistFlagIsReadOnceForEachChange) {
  // The indexer repeats the flag until its next snapshot: the engine reports it once.
  Script(mScripts[0], 100, 11, true);
  KSIndexingProgress progress = ProgressWith(mFirst, 11);
  // The kept status may have come before the call that asked for it: a read or the next.
  bool seen = progress.blacklistUpdated;
  if (!seen) seen = ProgressWith(mFirst, 11).blacklistUpdated;
  EXPECT_TRUE(seen);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // more polls saying it
  EXPECT_FALSE(ProgressWith(mFirst, 11).blacklistUpdated);
  KSGetSyntheticIndexingProgress(mCenter, &progress, nullptr);
  EXPECT_FALSE(progress.blacklistUpdated);

  // A new change after a status without it is reported again, here by the synthetic read.
  Script(mScripts[0], 100, 12, false);
  ProgressWith(mFirst, 12);
  Script(mScripts[0], 100, 13, true);
  ASSERT_TRUE(WaitUntil([&] {
    KSGetSyntheticIndexingProgress(mCenter, &progress, nullptr);
    return progress.blacklistUpdated;
  }));
  EXPECT_FALSE(ProgressWith(mFirst, 13).blacklistUpdated);
}

TEST_F(TwoScriptedIndexes, SyntheticProgressCombinesTheIndexes) {
  struct Case {
    int32_t first, second, combined;
  };
  const Case cases[] = {
      {100, 100, 100}, {1, 100, 1}, {100, 201, 201}, {202, 201, 201}, {1, 202, 202},
  };
  int64_t documents = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second));
    ++documents;
    for (IndexScript& script : mScripts) {
      std::lock_guard<std::mutex> lock(script.mutex);
      script.done = 3;
      script.total = 10;
    }
    Script(mScripts[0], c.first, documents, false);
    Script(mScripts[1], c.second, 2 * documents, false);
    ProgressWith(mFirst, documents);
    ProgressWith(mSecond, 2 * documents);
    KSIndexingProgress all;
    KSGetSyntheticIndexingProgress(mCenter, &all, nullptr);
    EXPECT_EQ(all.status, c.combined);
    EXPECT_EQ(all.fileCount, 3 * documents);
    const int indexing = (c.first == 201 ? 1 : 0) + (c.second == 201 ? 1 : 0);
    EXPECT_EQ(all.filesDone, 3 * indexing);
    EXPECT_EQ(all.filesTotal, 10 * indexing);
  }
}

TEST_F(TwoScriptedIndexes, UpdatesOfAllRunInTurnsOfTheMaximum) {
  // A maximum below 1 counts as 1: the second index waits for the first to end.
  EXPECT_EQ(KSUpdateAllRunningIndices(mCenter, nullptr), 2);
  ASSERT_TRUE(WaitUntil([&] { return Updates(mScripts[0]) == 1; }));
  Script(mScripts[0], 201, 1, false);
  ProgressWith(mFirst, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Updates(mScripts[1]), 0);
  Script(mScripts[0], 100, 2, false);
  EXPECT_TRUE(WaitUntil([&] { return Updates(mScripts[1]) == 1; }));
  EXPECT_EQ(Updates(mScripts[0]), 1);
}

}  // namespace
}  // namespace engine_test
