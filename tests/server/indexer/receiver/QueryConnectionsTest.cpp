// The indexer's list of open query connections, and the end of an indexer launched only
// to update once its update is over and no connection is left.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"
#include "server/indexer/IndexerTestSupport.h"
#include "xml/XMLHelper.h"

namespace {

namespace X = XMLHelper;

// The ID of the indexer's own source. The quit test lists another source with the next ID,
// 0x10004, beside it, so the source has to be found by its ID and not by its place in the list.
constexpr int32_t kSourceID = 0x10003;

// Stand-ins for receivers: the list only compares them.
KestrunCommandReceiver* Fake(uintptr_t n) {
  // Equal n gives an equal pointer and different n different ones: Fake(1) is address 64, Fake(2)
  // is 128. None points at an object, so nothing may read through them.
  return reinterpret_cast<KestrunCommandReceiver*>(n * 64);
}

// Calls the indexer's methods on the test's own thread and takes the queued actions itself, so
// each test sees exactly what a call posted.
class QueryConnections : public ::testing::Test {
 protected:
  QueryConnections() {
    // Comes before the Indexer is made, so that its constructor already finds the private folders.
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    mIndexer = std::make_unique<Indexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
    mIndexer->mSourceID = kSourceID;
  }

  // The element names of the actions queued so far (freed as they are taken).
  std::vector<std::string> TakeActions() {
    std::vector<std::string> names;
    IndexerAction::Action action;
    // A wait of 0 ends the loop as soon as the queue is empty, so a test that expects no action
    // does not block.
    while (mIndexer->mActionQueue.TimedGet(&action, 0)) {
      // An action without an XML node is named by its number, as "kind N", so both sorts can be
      // compared in one list of strings.
      names.emplace_back(action.node ? std::string(X::GetElementName(action.node.get()))
                                     : "kind " + std::to_string(action.kind));
      EXPECT_EQ(action.priority, 0);
      EXPECT_EQ(action.receiver, nullptr);
    }
    return names;
  }

  // Members are destroyed in reverse order: the indexer goes first, while its environment and
  // temporary folder still exist.
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::unique_ptr<Indexer> mIndexer;
};

TEST_F(QueryConnections, TheListCountsEachAddAndRemoveTakesEveryOccurrence) {
  Indexer& indexer = *mIndexer;
  EXPECT_EQ(indexer.CountKestrunCommandReceivers(), 0);
  indexer.AddKestrunCommandReceiver(Fake(1));
  indexer.AddKestrunCommandReceiver(Fake(2));
  // A second entry for the same receiver: the count goes from 2 to 3, and the one removal below
  // takes both entries, leaving 1.
  indexer.AddKestrunCommandReceiver(Fake(1));
  EXPECT_EQ(indexer.CountKestrunCommandReceivers(), 3);
  indexer.RemoveKestrunCommandReceiver(Fake(1));
  EXPECT_EQ(indexer.CountKestrunCommandReceivers(), 1);
  indexer.RemoveKestrunCommandReceiver(Fake(3));  // never listed
  EXPECT_EQ(indexer.CountKestrunCommandReceivers(), 1);
  indexer.RemoveKestrunCommandReceiver(Fake(2));
  EXPECT_EQ(indexer.CountKestrunCommandReceivers(), 0);
  // An indexer that was not launched to update has nothing to decide when they go.
  EXPECT_TRUE(TakeActions().empty());
  EXPECT_FALSE(indexer.mQuit);
}

TEST_F(QueryConnections, TheLastConnectionOfAnUpdateAtLaunchAsksTheIndexerThreadToDecide) {
  Indexer& indexer = *mIndexer;
  indexer.mUpdateOnLaunch = true;
  indexer.AddKestrunCommandReceiver(Fake(1));
  indexer.AddKestrunCommandReceiver(Fake(2));
  indexer.RemoveKestrunCommandReceiver(Fake(1));
  // Fake(2) is still listed, so removing Fake(1) must post nothing.
  EXPECT_TRUE(TakeActions().empty());
  indexer.RemoveKestrunCommandReceiver(Fake(2));
  // The decision reads the indexer thread's state, so it is made there, not here.
  EXPECT_EQ(TakeActions(), std::vector<std::string>{
                               "kind " + std::to_string(IndexerAction::kQueryConnectionsClosed)});
  EXPECT_FALSE(indexer.mQuit);
}

TEST_F(QueryConnections, QuitAfterUpdateOnLaunchQuitsOnlyAnIdleForegroundUpdate) {
  // The defaults let a row stop at the condition it changes; "quits" is then false.
  struct Case {
    const char* title;
    bool updateOnLaunch = true;
    bool connectionOpen = false;
    int32_t status = 100;
    bool crawlQueued = false;
    bool sourceKnown = true;
    bool background = false;
    bool quits = false;
  };
  // The first row meets every condition; each later row breaks just one of them, so a failure
  // points at that condition.
  const Case cases[] = {
      {"all conditions hold", true, false, 100, false, true, false, true},
      {"not launched to update", false},
      {"a connection is open", true, true},
      {"still crawling", true, false, 200},
      {"disk full", true, false, 1},
      {"crawl steps queued", true, false, 100, true},
      {"source unknown", true, false, 100, false, false},
      {"background source", true, false, 100, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Indexer& indexer = *mIndexer;
    // One indexer serves all the cases, so each input is set anew. Without this line the first
    // case's quit would carry over to the next.
    indexer.mQuit = false;
    indexer.mUpdateOnLaunch = c.updateOnLaunch;
    indexer.mStatus = c.status;
    indexer.mCrawlerQueue.clear();
    if (c.crawlQueued) indexer.mCrawlerQueue.emplace_back();
    indexer.mServerSettings.Sources.clear();
    // A foreign source is listed in every case, so "source unknown" means an ID not found in a
    // list that is not empty.
    StarterSettings::Source other;
    other.ID = kSourceID + 1;
    indexer.mServerSettings.Sources.push_back(other);
    if (c.sourceKnown) {
      StarterSettings::Source own;
      own.ID = kSourceID;
      own.RunInBackground = c.background;
      indexer.mServerSettings.Sources.push_back(own);
    }
    if (c.connectionOpen) indexer.AddKestrunCommandReceiver(Fake(7));

    indexer.QuitAfterUpdateOnLaunch();
    EXPECT_EQ(indexer.mQuit, c.quits);

    // With mUpdateOnLaunch set, removing the last connection queues an action; TakeActions drops
    // it so that the queue is empty for the next case.
    if (c.connectionOpen) indexer.RemoveKestrunCommandReceiver(Fake(7));
    TakeActions();
  }
}

}  // namespace
