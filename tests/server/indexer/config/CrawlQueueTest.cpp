// The crawl-queue calls: the steps an update queues on an empty and a non-empty index,
// single steps and their refusals, the resume list read back from Config, aborts with and
// without a crawl running, and the saved queue in Config after each of them.
#include "runtime/CDateTime.h"
#include "server/indexer/config/ConfigTestSupport.h"

namespace config_test {
namespace {

using X = std::vector<std::string>;

class CrawlQueueTest : public ConfigFixture {
 protected:
  // "path:phase" of each CrawlerQueueItem in Config; "<no Config>" without the file.
  X SavedQueue() {
    // A missing file must differ from a file with an empty queue: the first gives "<no Config>",
    // the second an empty list, so a case can tell that nothing was written from an empty list
    // being written.
    if (!KsFileExists(ConfigPath())) return {"<no Config>"};
    XMLTree root(LoadConfig());
    mxml_node_t* queue =
        XMLHelper::GetElement(XMLHelper::GetElement(root.get(), "IndexState"), "CrawlerQueue");
    X items;
    for (mxml_node_t* item = XMLHelper::GetFirstChildElement(queue); item;
         item = XMLHelper::GetNextSiblingElement(item)) {
      // Path is a child of the item's Location element, while Phase hangs directly on the item.
      items.push_back(ChildText(XMLHelper::GetElement(item, "Location"), "Path") + ":" +
                      ChildText(item, "Phase"));
    }
    return items;
  }

  // The presence of the IndexerPID element is the sign of a running indexer; its value is not
  // compared.
  bool ConfigSaysRunning() {
    XMLTree root(LoadConfig());
    return XMLHelper::GetElement(root.get(), "IndexerPID") != nullptr;
  }
};

// Two decisions are checked together: whether the steps get phase 0 between a start and an end
// marker or phase 1 without markers, and which locations are let in. The queue in memory and the
// one in Config are compared separately because markers are not saved.
TEST_F(CrawlQueueTest, UpdateQueuesStepsByIndexContentAndEnabledLocations) {
  struct Case {
    const char* name;
    int documents;  // -1: no engine open; -2: documents that have all been removed
    std::vector<IndexedLocation> locations;
    X queue;
    X saved;
  };
  // With 3 documents and A and B enabled, memory holds S, /data/A:0, /data/B:0, E and Config just
  // the two paths. Without an engine the same locations give /data/A:1 and /data/B:1 with no
  // markers around them, so memory and Config agree.
  const Case cases[] = {
      {"non-empty index",
       3,
       {Custom("/data/A"), Custom("/data/B")},
       {"S", "/data/A:0", "/data/B:0", "E"},
       {"/data/A:0", "/data/B:0"}},
      {"disabled location left out",
       3,
       {Custom("/data/A", false), Custom("/data/B")},
       {"S", "/data/B:0", "E"},
       {"/data/B:0"}},
      {"no engine: first indexing",
       -1,
       {Custom("/data/A"), Custom("/data/B")},
       {"/data/A:1", "/data/B:1"},
       {"/data/A:1", "/data/B:1"}},
      {"only obsolete documents: first indexing",
       -2,
       {Custom("/data/A"), Custom("/data/B")},
       {"/data/A:1", "/data/B:1"},
       {"/data/A:1", "/data/B:1"}},
      {"all disabled, non-empty: placeholder prunes everything",
       3,
       {Custom("/data/A", false)},
       {"S", "/FakePath_!&?*:0", "E"},
       {"/FakePath_!&?*:0"}},
      {"all disabled, empty index", -1, {Custom("/data/A", false)}, {}, {"<no Config>"}},
      {"no locations", 3, {}, {}, {"<no Config>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new indexer and no Config. A file left by the case before would hide that
    // the last two cases write none. The test framework runs TearDown once more after the loop, so
    // it has to bear repeated calls.
    TearDown();
    KsDeleteFile(ConfigPath());
    mIndexer = NewIndexer();
    if (c.documents >= 0) OpenEngine(c.documents);
    // An open engine is not enough to count as a non-empty index. Two documents are added, the
    // empty keep list drops both, and after the commit the update has to choose phase 1 as if
    // there were no engine.
    if (c.documents == -2) {
      Kestrun& engine = OpenEngine(2);
      std::vector<int32_t> none;
      engine.KeepOnlyDocuments(none);
      engine.CommitIndex(0);
    }
    mIndexer->mSettings.IndexedLocations = c.locations;
    mIndexer->HandleUpdate(false);
    EXPECT_EQ(Describe(mIndexer->mCrawlerQueue), c.queue);
    EXPECT_EQ(SavedQueue(), c.saved);
    // A case that queues nothing leaves no file to load, so the running mark is looked for just
    // where Config exists.
    if (KsFileExists(ConfigPath())) {
      EXPECT_TRUE(ConfigSaysRunning());
    }
  }
}

TEST_F(CrawlQueueTest, UpdateStepsCarryFlagsAndStartOneProgressPeriod) {
  OpenEngine(1);
  mIndexer->mSettings.IndexedLocations = {Custom("/data/A"), Custom("/data/B")};
  mIndexer->HandleUpdate(true);
  // This refers to the indexer's own deque, not a copy, so it also shows the second update below.
  // With two enabled locations the indexes are 0 start marker, 1 and 2 the locations, 3 end
  // marker.
  const std::deque<CrawlerQueueElem>& queue = mIndexer->mCrawlerQueue;
  ASSERT_EQ(queue.size(), 4u);
  // The first location step restarts the progress count and the second continues it, so the whole
  // update counts as one period.
  EXPECT_TRUE(queue[1].resetProgress);
  EXPECT_FALSE(queue[2].resetProgress);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(queue[i].pathFlags, 15);
    EXPECT_EQ(queue[i].resumePath, u"");
    EXPECT_FALSE(queue[i].aborted);
  }
  EXPECT_EQ(queue[3].markerPath, u"");

  // The placeholder of an update with every location disabled crawls nothing real.
  mIndexer->mCrawlerQueue.clear();
  // The queue was emptied first because an update appends: left in place, the four earlier steps
  // would shift the placeholder away from index 1.
  mIndexer->mSettings.IndexedLocations = {Custom("/data/A", false)};
  mIndexer->HandleUpdate(false);
  ASSERT_EQ(queue.size(), 3u);
  const CrawlerQueueElem& placeholder = queue[1];
  EXPECT_EQ(placeholder.pathFlags, 0);
  EXPECT_FALSE(placeholder.resetProgress);
  EXPECT_EQ(placeholder.location.FileTypes, 0u);
  EXPECT_EQ(placeholder.location.IndexInvisibleFlags, 2);
  EXPECT_TRUE(placeholder.location.OnlyIndexFilenameWhenIndexingContent);
}

// The second and third updates find /data/A:0 still waiting and refuse it as a duplicate. The
// markers meant to enclose it must then go too, or the queue would grow past S, /data/A:0, E with
// markers that have no step between them.
TEST_F(CrawlQueueTest, AnUpdateWhoseLocationsAreAllQueuedLeavesNoLoneMarker) {
  OpenEngine(1);
  mIndexer->mSettings.IndexedLocations = {Custom("/data/A")};
  for (int i = 0; i < 3; ++i) mIndexer->HandleUpdate(false);
  EXPECT_EQ(Describe(mIndexer->mCrawlerQueue), (X{"S", "/data/A:0", "E"}));
}

TEST_F(CrawlQueueTest, UpdateRecordsItsStartWhenNoneIsUnderWay) {
  struct Case {
    bool queueEmpty;
    int64_t startDate;
    bool replaced;
  };
  // A start date of 5 is replaced when the queue is empty but kept when a step is waiting, since
  // that update is still under way. A date of 0 means none was recorded, so it is replaced even
  // with a step waiting.
  const Case cases[] = {{true, 5, true}, {false, 5, false}, {false, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queueEmpty << " " << c.startDate);
    mIndexer->mCrawlerQueue.clear();
    if (!c.queueEmpty) mIndexer->mCrawlerQueue.push_back(Step("/data/Z", 0));
    mIndexer->mUpdates.lastStart = c.startDate;
    mIndexer->mSettings.IndexedLocations.clear();  // the date is set all the same
    // Taken before the call and compared with "at least", because the clock counts whole seconds
    // and both readings may be equal. The old values 5 and 0 lie far below it, so they cannot pass
    // as a new date.
    const int64_t before = CDateTime::CurrentSeconds();
    mIndexer->HandleUpdate(false);
    if (c.replaced) {
      EXPECT_GE(mIndexer->mUpdates.lastStart, before);
    } else {
      EXPECT_EQ(mIndexer->mUpdates.lastStart, c.startDate);
    }
  }
}

// A step is a duplicate when the same custom path already waits in the same phase. A refused step
// must leave both the queue and Config untouched.
TEST_F(CrawlQueueTest, QueueingAStepAppendsAndSavesUnlessItIsADuplicate) {
  struct Case {
    const char* name;
    std::deque<CrawlerQueueElem> queue;
    bool crawlRunning;
    IndexedLocation location;
    int32_t phase;
    bool appended;
  };
  // Same path as the plain location but another pattern list, to show that patterns do not make a
  // custom location a different one.
  IndexedLocation patterned = Custom("/data/A");
  patterned.OnlyIndexFilePatterns = {u"*.txt"};
  // The last two cases differ just in the running flag. A head being crawled may already have
  // passed files that changed since, so the same step is accepted again behind it; a head still
  // waiting will cover them and makes the new step redundant.
  const Case cases[] = {
      {"into an empty queue", {}, false, Custom("/data/A"), 0, true},
      {"disabled location", {}, false, Custom("/data/A", false), 0, false},
      {"same step waiting behind the head",
       {StartMarker(), Step("/data/A", 0)},
       false,
       Custom("/data/A"),
       0,
       false},
      {"same custom location with other patterns",
       {StartMarker(), Step("/data/A", 0)},
       false,
       patterned,
       0,
       false},
      {"other phase", {StartMarker(), Step("/data/A", 0)}, false, Custom("/data/A"), 1, true},
      {"head being crawled", {Step("/data/A", 0)}, true, Custom("/data/A"), 0, true},
      {"head waiting without a crawl", {Step("/data/A", 0)}, false, Custom("/data/A"), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KsDeleteFile(ConfigPath());
    mIndexer->mCrawlerQueue = c.queue;
    mIndexer->mCrawl.running = c.crawlRunning;
    const size_t before = c.queue.size();
    mIndexer->QueueCrawlerSession(c.location, 15, c.phase, u"/data/A/r", 4, true);
    // This has to stop the test on failure: if a step were wrongly refused on an empty queue,
    // reading its last element below would be undefined.
    ASSERT_EQ(mIndexer->mCrawlerQueue.size(), before + (c.appended ? 1 : 0));
    // Config was deleted just before the call, so its existence shows that this very call saved
    // the queue.
    EXPECT_EQ(KsFileExists(ConfigPath()), c.appended);
    if (!c.appended) continue;
    const CrawlerQueueElem& step = mIndexer->mCrawlerQueue.back();
    EXPECT_EQ(step.kind, CrawlerQueueElem::kLocation);
    EXPECT_EQ(step.phase, c.phase);
    EXPECT_EQ(step.pathFlags, 15);
    EXPECT_EQ(step.resumePath, u"/data/A/r");
    EXPECT_EQ(step.resumeProgress, 4);
    EXPECT_TRUE(step.resetProgress);
    EXPECT_TRUE(ConfigSaysRunning());
    EXPECT_EQ(SavedQueue().back(), "/data/A:" + std::to_string(c.phase));
  }
}

TEST_F(CrawlQueueTest, ResumeListIsQueuedInOrderWithoutDisabledLocations) {
  struct Case {
    const char* name;
    std::vector<std::pair<IndexedLocation, int32_t>> items;  // location, phase
    X queue;
    std::vector<bool> resets;
  };
  // The reset belongs to the first step that is really queued, not to the first list entry. With X
  // disabled, A and B enabled, X is dropped, A gets true and B false.
  const Case cases[] = {
      {"all enabled",
       {{Custom("/data/A"), 2}, {Custom("/data/B"), 1}},
       {"/data/A:2", "/data/B:1"},
       {true, false}},
      {"disabled dropped, first enabled starts the period",
       {{Custom("/data/X", false), 1}, {Custom("/data/A"), 1}, {Custom("/data/B"), 0}},
       {"/data/A:1", "/data/B:0"},
       {true, false}},
      {"only disabled", {{Custom("/data/X", false), 1}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KsDeleteFile(ConfigPath());
    mIndexer->mCrawlerQueue.clear();
    mIndexer->mResumeList.clear();
    for (const auto& [location, phase] : c.items) {
      ResumeItem item;
      item.location = location;
      item.Phase = phase;
      item.PathFlags = 0;
      mIndexer->mResumeList.push_back(item);
    }
    // The resume point goes on the first entry, enabled or not, so in the last two cases it sits
    // on a location that is dropped. Every case lists at least one item, which front() needs.
    mIndexer->mResumeList.front().ResumePath = U16(U8(c.items.front().first.Path) + "/r");
    mIndexer->mResumeList.front().ResumeProgress = 33;
    mIndexer->ProcessResumeList();

    EXPECT_EQ(Describe(mIndexer->mCrawlerQueue), c.queue);
    std::vector<bool> resets;
    for (const CrawlerQueueElem& step : mIndexer->mCrawlerQueue) {
      resets.push_back(step.resetProgress);
      EXPECT_EQ(step.pathFlags, 0);
    }
    EXPECT_EQ(resets, c.resets);
    EXPECT_TRUE(mIndexer->mResumeList.empty());
    // Config is written even when all entries were disabled: the list was consumed, so the saved
    // queue has to become empty as well.
    ASSERT_TRUE(KsFileExists(ConfigPath()));
    EXPECT_TRUE(ConfigSaysRunning());
    EXPECT_EQ(SavedQueue(), c.queue);
  }
}

TEST_F(CrawlQueueTest, ResumedStepKeepsItsResumePointInConfig) {
  // An interrupted crawl read back from Config and queued again, but not started yet: the
  // Config rewritten by queuing must still tell where to resume.
  WriteConfig(
      ConfigText("<IndexState><CrawlerQueue><CrawlerQueueItem><Location><Enabled>true</Enabled>"
                 "<Path>/data/A</Path><CustomLocationVersion>1</CustomLocationVersion></Location>"
                 "<Phase>2</Phase><ResumePath>/data/A/m/n.txt</ResumePath><ResumeProgress>41"
                 "</ResumeProgress></CrawlerQueueItem></CrawlerQueue></IndexState>"));
  mIndexer->ReadConfigFile();
  mIndexer->ProcessResumeList();
  ASSERT_EQ(Describe(mIndexer->mCrawlerQueue), X{"/data/A:2"});
  EXPECT_EQ(mIndexer->mCrawlerQueue[0].resumePath, u"/data/A/m/n.txt");

  // A second indexer reads the file the first one wrote, so the resume point can reach it through
  // Config alone and not through memory.
  std::unique_ptr<Indexer> next = NewIndexer();
  next->ReadConfigFile();
  ASSERT_EQ(next->mResumeList.size(), 1u);
  EXPECT_EQ(next->mResumeList[0].ResumePath, u"/data/A/m/n.txt");
  EXPECT_EQ(next->mResumeList[0].ResumeProgress, 41);
}

// With no entry to consume there is nothing to save, unlike a list of disabled locations, which
// does rewrite Config.
TEST_F(CrawlQueueTest, EmptyResumeListWritesNothing) {
  mIndexer->ProcessResumeList();
  EXPECT_FALSE(KsFileExists(ConfigPath()));
  EXPECT_TRUE(mIndexer->mCrawlerQueue.empty());
}

TEST_F(CrawlQueueTest, RemovingALocationKeepsOtherStepsAndMarkers) {
  struct Case {
    const char* name;
    std::deque<CrawlerQueueElem> queue;
    bool crawlRunning;
    X queueAfter;
    X commands;
  };
  // Steps of /data/A go whatever their phase, and markers stay. In the third case /data/A:0 is
  // being crawled, so it remains at the head and one abort command is sent, while the waiting
  // /data/A:1 is removed at once.
  const Case cases[] = {
      {"nothing crawls",
       {StartMarker(), Step("/data/A", 0), Step("/data/B", 0), Step("/data/A", 1), EndMarker()},
       false,
       {"S", "/data/B:0", "E"},
       {}},
      {"waiting head removed too",
       {Step("/data/A", 1), Step("/data/B", 1)},
       false,
       {"/data/B:1"},
       {}},
      {"its crawl is aborted, the head stays",
       {Step("/data/A", 0), Step("/data/B", 0), Step("/data/A", 1), EndMarker()},
       true,
       {"/data/A:0", "/data/B:0", "E"},
       {"AbortCrawling"}},
      {"another location's crawl goes on",
       {Step("/data/B", 0), Step("/data/A", 0)},
       true,
       {"/data/B:0"},
       {}},
      {"location not queued", {Step("/data/B", 0)}, false, {"/data/B:0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mIndexer->mCrawlerQueue = c.queue;
    // The cases share one indexer, so the flag set by an earlier abort must be cleared before the
    // next case checks it.
    mIndexer->mCrawl.aborted = false;
    mIndexer->mCrawl.running = c.crawlRunning;
    mIndexer->AbortAndRemoveLocationFromQueue(Custom("/data/A"));
    EXPECT_EQ(Describe(mIndexer->mCrawlerQueue), c.queueAfter);
    EXPECT_EQ(DrainCrawlerCommands(), c.commands);
    EXPECT_EQ(mIndexer->mCrawl.aborted, !c.commands.empty());
    // What was indexed of an aborted single location is committed: its head is not marked.
    for (const CrawlerQueueElem& step : mIndexer->mCrawlerQueue) {
      EXPECT_FALSE(step.aborted);
    }
    // An unchanged size means no step was removed, and then nothing is expected of Config.
    // Otherwise the markers are filtered out of the expected queue, as they are not saved.
    if (c.queueAfter.size() != c.queue.size()) {
      X locations;
      for (const std::string& item : c.queueAfter) {
        if (item != "S" && item != "E") locations.push_back(item);
      }
      EXPECT_EQ(SavedQueue(), locations);
    }
  }
}

TEST_F(CrawlQueueTest, AbortingTheUpdateEmptiesTheQueue) {
  AttachLog();
  struct Case {
    const char* name;
    std::deque<CrawlerQueueElem> queue;
    bool crawlRunning;
    X queueAfter;
    bool headAborted;
    X commands;
  };
  // Unlike the removal of one location, this takes the markers too and marks a running head as
  // aborted. In the last case the running flag is set but there is no head, so no abort command is
  // sent.
  const Case cases[] = {
      {"nothing crawls",
       {StartMarker(), Step("/data/A", 0), Step("/data/B", 0), EndMarker()},
       false,
       {},
       false,
       {}},
      {"the running crawl stays until it reports its end",
       {Step("/data/A", 0), Step("/data/B", 0), EndMarker()},
       true,
       {"/data/A:0"},
       true,
       {"AbortCrawling"}},
      {"empty queue", {}, true, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mIndexer->mCrawlerQueue = c.queue;
    mIndexer->mCrawl.aborted = false;
    mIndexer->mCrawl.running = c.crawlRunning;
    // The log grows over all cases; searching from its earlier length keeps a line written by a
    // previous case from satisfying this one.
    const size_t logBefore = LogText().size();
    mIndexer->AbortAndRemoveAllLocationsFromQueue();
    EXPECT_NE(LogText().find("Aborting indexing\n", logBefore), std::string::npos);
    EXPECT_EQ(Describe(mIndexer->mCrawlerQueue), c.queueAfter);
    if (!c.queueAfter.empty()) {
      EXPECT_EQ(mIndexer->mCrawlerQueue.front().aborted, c.headAborted);
    }
    EXPECT_EQ(DrainCrawlerCommands(), c.commands);
    EXPECT_EQ(mIndexer->mCrawl.aborted, !c.commands.empty());
    // Starting from an empty queue, nothing is expected of Config. In the other cases the
    // remaining steps include no markers, so the saved list can be compared with them directly.
    if (!c.queue.empty()) {
      EXPECT_EQ(SavedQueue(), c.queueAfter);
    }
  }
}

}  // namespace
}  // namespace config_test
