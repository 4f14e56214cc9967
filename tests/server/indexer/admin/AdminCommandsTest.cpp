// The administration commands as the indexer thread runs them, without a connection to
// answer: what each does to the crawl queue, Config, the privilege-error list and the
// engine, the single-path update and its defaults, and the names the dispatch logs.
#include "server/indexer/admin/AdminTestSupport.h"

#include "engine/Kestrun.h"

namespace admin_test {
namespace {

// AdminFixture::Run empties name and sets continueFlag to false before each command, so what a
// test reads from them afterwards comes from the last command alone.
class AdminCommandsTest : public AdminFixture {};

// All but the garbage search, which reads the whole index: the actions behind it wait
// for no more commands.
TEST_F(AdminCommandsTest, EveryCommandNamesItselfAndAllButOneLetTheTurnGoOn) {
  OpenEngine(1);
  // One indexer runs the whole list, so what a command leaves behind, such as the steps
  // UpdateIndex queues, is still there for the next. The list mixes real commands with an unknown
  // one, which has to be named too.
  for (const char* command :
       {"UpdateIndex", "AbortUpdate", "CompactIndex", "ResetPathsHavingPrivilegeError",
        "UpdatePath", "SetSettings", "ArchiveIndex", "AbortArchive", "FindGarbageDocuments",
        "NoSuchCommand", "GetIndexStatus", "Quit"}) {
    SCOPED_TRACE(command);
    Run("<" + std::string(command) + "><Tag>3</Tag></" + command + ">");
    EXPECT_EQ(name, std::string("kActionAdminCommand ") + command);
    // Run starts the flag at false, so a true here was set while the command was handled.
    EXPECT_EQ(continueFlag, std::string(command) != "FindGarbageDocuments");
  }
}

TEST_F(AdminCommandsTest, UpdateIndexQueuesAFullUpdateOfTheEnabledLocations) {
  OpenEngine(2);
  // /data/B is disabled, so it must be missing from both the queue and Config below.
  mIndexer->mSettings.IndexedLocations = {Custom("/data/A"), Custom("/data/B", false),
                                          Custom("/data/C")};
  Run("<UpdateIndex><Tag>8</Tag></UpdateIndex>");
  // Only the first location carries the "+", so one update starts one progress period however many
  // folders it covers. The end marker has no path, unlike the one UpdatePath queues.
  EXPECT_EQ(Steps(mIndexer->mCrawlerQueue), (X{"S", "/data/A:0:15+", "/data/C:0:15", "E"}));
  EXPECT_EQ(SavedQueue(), (X{"/data/A:0:15", "/data/C:0:15"}));
}

TEST_F(AdminCommandsTest, AbortUpdateEmptiesTheQueueAndSaysWhy) {
  AttachLog();
  OpenEngine(2);
  mIndexer->mSettings.IndexedLocations = {Custom("/data/A"), Custom("/data/B")};
  // Fills the queue without going through a command: a start marker, two locations and an end
  // marker make the four entries checked next.
  mIndexer->HandleUpdate(false);
  ASSERT_EQ(mIndexer->mCrawlerQueue.size(), 4u);

  Run("<AbortUpdate/>");
  EXPECT_TRUE(mIndexer->mCrawlerQueue.empty());
  // SavedQueue gives "<no Config>" when the file is absent, so an empty list also proves that
  // Config exists.
  EXPECT_EQ(SavedQueue(), X{});
  const std::string log = LogText();
  // The search is case-sensitive and this message says "abort indexing", so the later search for
  // "Aborting indexing" cannot match inside it.
  const size_t why = log.find("Update aborted; abort indexing\n");
  ASSERT_NE(why, std::string::npos) << log;
  // The reason comes before the abort it explains.
  EXPECT_NE(log.find("Aborting indexing\n", why), std::string::npos) << log;
}

TEST_F(AdminCommandsTest, ResetPathsHavingPrivilegeErrorEmptiesTheListInMemoryAndConfig) {
  mIndexer->mPathsHavingPrivilegeError = {"/data/locked", "/data/private"};
  mIndexer->WriteConfigFile(true);
  // Parses Config from disk on each call, so the two counts compare the file before and after the
  // command and not the list in memory.
  auto savedPaths = [this] {
    XMLTree root(LoadConfig());
    mxml_node_t* list = XMLHelper::GetElement(XMLHelper::GetElement(root.get(), "IndexState"),
                                              "PathsHavingPrivilegeError");
    // EXPECT and not ASSERT, because an ASSERT returns without a value and the lambda returns a
    // count.
    EXPECT_NE(list, nullptr);
    return config_test::ChildNames(list).size();
  };
  // Without two saved paths to begin with, the zero after the command would prove nothing.
  ASSERT_EQ(savedPaths(), 2u);

  Run("<ResetPathsHavingPrivilegeError><Tag>1</Tag></ResetPathsHavingPrivilegeError>");
  EXPECT_TRUE(mIndexer->mPathsHavingPrivilegeError.empty());
  EXPECT_EQ(savedPaths(), 0u);
}

TEST_F(AdminCommandsTest, CompactIndexCompactsTheOpenIndex) {
  Kestrun& engine = OpenEngine(3);
  KestrunInformation before;
  engine.GetInformation(before);
  // The index must not count as compacted yet, or the status read after the command could be an
  // old one.
  ASSERT_NE(before.compactStatus, Kestrun::kCompactDone);

  Run("<CompactIndex/>");
  KestrunInformation after;
  engine.GetInformation(after);
  EXPECT_EQ(after.compactStatus, Kestrun::kCompactDone);
  // Obsolete documents are subtracted so that only live ones count: compaction must keep all
  // three.
  EXPECT_EQ(after.documents - after.obsoleteDocuments, 3);
}

// Without an open index there is no list to give, and the search changes nothing either
// way.
TEST_F(AdminCommandsTest, FindGarbageDocumentsChangesNothing) {
  mIndexer->mSettings.IndexedLocations = {Custom("/data/A")};
  mIndexer->mPathsHavingPrivilegeError = {"/data/locked"};
  PlantConfigSentinel();
  // The round without an index has to come first, since the engine opened in the second stays
  // open. The planted Config text must survive both rounds.
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "no index");
    if (open) OpenEngine(2);
    Run("<FindGarbageDocuments><UniqueWordsCount>5</UniqueWordsCount></FindGarbageDocuments>");
    EXPECT_TRUE(mIndexer->mCrawlerQueue.empty());
    EXPECT_EQ(mIndexer->mPathsHavingPrivilegeError, std::vector<std::string>{"/data/locked"});
    EXPECT_TRUE(ConfigIsSentinel());
  }
}

TEST_F(AdminCommandsTest, CompactIndexWithoutAnOpenIndexDoesNothing) {
  // No engine: nothing to compact, and no crash on the missing engine.
  Run("<CompactIndex/>");
  EXPECT_TRUE(continueFlag);
}

TEST_F(AdminCommandsTest, RefusedCommandsChangeNothing) {
  OpenEngine(2);
  mIndexer->mSettings.IndexedLocations = {Custom("/data/A")};
  mIndexer->mPathsHavingPrivilegeError = {"/data/locked"};
  PlantConfigSentinel();
  // The unknown command names a configured folder, to show that its Path is not acted on.
  for (const char* command : {"<ArchiveIndex/>", "<AbortArchive/>",
                              "<NoSuchCommand><Path>/data/A</Path></NoSuchCommand>"}) {
    SCOPED_TRACE(command);
    Run(command);
    EXPECT_TRUE(mIndexer->mCrawlerQueue.empty());
    EXPECT_EQ(mIndexer->mPathsHavingPrivilegeError, std::vector<std::string>{"/data/locked"});
    EXPECT_TRUE(ConfigIsSentinel());
    EXPECT_FALSE(mIndexer->mQuit);
  }
}

// The single-path update: what the command's children make of the location, and when
// nothing is queued.
TEST_F(AdminCommandsTest, UpdatePathQueuesOneStepForThePathBetweenMarkers) {
  struct Case {
    const char* name;
    std::string children;
    uint32_t fileTypes;
    int32_t invisibleFlags;
    bool nameOnly;
    X ignoredFolders;
  };
  // The first row gives the defaults: all 32 file type bits and invisible flags 2. IndexInvisible
  // true gives 31 and false gives 2 again, while explicit flags of 7 beat a true that would alone
  // give 31. 4026531839 is 0xEFFFFFFF, above the largest signed 32-bit value, and must arrive with
  // its top bit intact.
  const Case cases[] = {
      {"defaults", "", 0xFFFFFFFF, 2, false, {}},
      {"IndexInvisible true", "<IndexInvisible>true</IndexInvisible>", 0xFFFFFFFF, 31, false, {}},
      {"IndexInvisible false", "<IndexInvisible>false</IndexInvisible>", 0xFFFFFFFF, 2, false, {}},
      {"flags win over the boolean",
       "<IndexInvisibleFlags>7</IndexInvisibleFlags><IndexInvisible>true</IndexInvisible>",
       0xFFFFFFFF,
       7,
       false,
       {}},
      {"kinds, names only and ignored folders",
       "<IndexedFileKinds>5</IndexedFileKinds>"
       "<OnlyIndexFilenameWhenIndexingContent>true</OnlyIndexFilenameWhenIndexingContent>"
       "<IgnoredFolders><Path>/data/P/tmp</Path><Path>/data/P/cache</Path></IgnoredFolders>",
       5,
       2,
       true,
       {"/data/P/tmp", "/data/P/cache"}},
      {"kinds all bits as -1", "<IndexedFileKinds>-1</IndexedFileKinds>", 0xFFFFFFFF, 2, false, {}},
      {"kinds written unsigned",
       "<IndexedFileKinds>4026531839</IndexedFileKinds>",
       0xEFFFFFFF,
       2,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh indexer, or steps queued by the previous one would remain. TearDown
    // uses mIndexer and gtest calls it again after the test, so a new indexer must always follow.
    TearDown();
    // With the old Config gone, the saved queue read below can only come from this case.
    KsDeleteFile(ConfigPath());
    mIndexer = NewIndexer();
    OpenEngine(1);
    mIndexer->mSettings.IndexedLocations = {Custom("/data/A")};

    Run("<UpdatePath><Tag>4</Tag><Path>/data/P</Path>" + c.children + "</UpdatePath>");
    const std::deque<CrawlerQueueElem>& queue = mIndexer->mCrawlerQueue;
    // Phase and path flags are both 0 here, where UpdateIndex queues its locations with flags 15.
    EXPECT_EQ(Steps(queue), (X{"S", "/data/P:0:0+", "E(/data/P)"}));
    EXPECT_EQ(SavedQueue(), X{"/data/P:0:0"});  // markers are never saved
    // Stops the test before queue[1] is read from a queue that is too short.
    ASSERT_EQ(queue.size(), 3u);
    const IndexedLocation& location = queue[1].location;
    EXPECT_TRUE(location.Enabled);
    EXPECT_TRUE(location.KSDefID.empty());
    EXPECT_EQ(location.FileTypes, c.fileTypes);
    EXPECT_EQ(location.LastIndexedFileTypes, 0u);
    EXPECT_EQ(location.IndexInvisibleFlags, c.invisibleFlags);
    EXPECT_EQ(location.OnlyIndexFilenameWhenIndexingContent, c.nameOnly);
    X ignored;
    for (const std::u16string& folder : location.IgnoredFolders) ignored.push_back(U8(folder));
    EXPECT_EQ(ignored, c.ignoredFolders);
    EXPECT_EQ(queue[1].resumePath, u"");
    // The index settings stay as they were: the path is updated, not added.
    ASSERT_EQ(mIndexer->mSettings.IndexedLocations.size(), 1u);
    EXPECT_EQ(mIndexer->mSettings.IndexedLocations[0].Path, u"/data/A");
  }
}

TEST_F(AdminCommandsTest, UpdatePathWithoutAStepToAddLeavesTheQueueAsItWas) {
  struct Case {
    const char* name;
    std::string command;
    bool sameStepWaiting;
  };
  const Case cases[] = {
      {"no Path", "<UpdatePath><Tag>4</Tag></UpdatePath>", false},
      {"empty Path", "<UpdatePath><Path></Path></UpdatePath>", false},
      {"the same step waits already", "<UpdatePath><Path>/data/P</Path></UpdatePath>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    mIndexer = NewIndexer();
    OpenEngine(1);
    // Stays empty unless the step is queued beforehand, so the first two cases expect an empty
    // queue.
    X before;
    if (c.sameStepWaiting) {
      Run(c.command);
      before = Steps(mIndexer->mCrawlerQueue);
      ASSERT_EQ(before.size(), 3u);
    }
    // Planted after the preparatory Run, because that one saves its step and would overwrite the
    // text.
    PlantConfigSentinel();
    Run(c.command);
    // No lone start marker is left behind, and nothing was saved.
    EXPECT_EQ(Steps(mIndexer->mCrawlerQueue), before);
    EXPECT_TRUE(ConfigIsSentinel());
  }
}

}  // namespace
}  // namespace admin_test
