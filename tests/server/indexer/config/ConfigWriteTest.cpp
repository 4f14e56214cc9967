// Writing Config: the running and stopped forms the daemon tells apart, the saved crawl
// queue with its resume point, the elements written only when set, the crawler port, the
// engine's last update date, failures that must leave the old file, and the daemon's
// schedule reader on what is written.
#include <sys/stat.h>

#include "foundation/StarterSettings.h"
#include "runtime/CDateTime.h"
#include "runtime/ProcessServices.h"
#include "server/indexer/config/ConfigTestSupport.h"
#include "support/UnprivilegedUser.h"

namespace config_test {
namespace {

using X = std::vector<std::string>;

// Sets fields on the fixture's Indexer, calls WriteConfigFile and judges the result from outside:
// through the parsed XML, the folder's contents and permissions, the log, the engine's update date
// or the schedule StarterSettings computes. The table tests reuse one Indexer and one Config path,
// so each case assigns the fields it depends on and each write has to replace the one before.
// Failures are expected to show up in the log and not as exceptions, which is why those tests
// attach a log before they write.
class ConfigWriteTest : public ConfigFixture {};

// The running case goes first on purpose of coverage: the stopped write then lands on a file that
// still has the three process elements, and the exact child list proves that they are gone
// afterwards.
TEST_F(ConfigWriteTest, ProcessElementsExistOnlyWhileRunningAndComeFirst) {
  struct Case {
    bool running;
    X rootChildren;
  };
  const Case cases[] = {
      {true,
       {"IndexerPID", "IndexerPIDBootTime", "IndexerPIDLastTime", "IndexSettings", "IndexState",
        "IndexerOptions"}},
      {false, {"IndexSettings", "IndexState", "IndexerOptions"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running ? "running" : "stopped");
    // The clock is read on both sides of the write, so IndexerPIDLastTime can be checked as a
    // range; comparing it with one reading would fail whenever a second ticks over in between.
    const int64_t before = CDateTime::CurrentSeconds();
    mIndexer->WriteConfigFile(c.running);
    const int64_t after = CDateTime::CurrentSeconds();
    XMLTree root(LoadConfig());
    ASSERT_NE(root.get(), nullptr);
    EXPECT_EQ(ChildNames(root.get()), c.rootChildren);

    // Read the way the daemon's running check reads them.
    int32_t pid = -1, bootTime = -1, lastTime = -1;
    // The variables start at -1 while the stopped case expects 0, so an absent element has to set
    // the value to 0 and not leave it as it was.
    XMLHelper::GetConditionalInt(root.get(), "IndexerPID", pid);
    XMLHelper::GetConditionalInt(root.get(), "IndexerPIDBootTime", bootTime);
    XMLHelper::GetConditionalInt(root.get(), "IndexerPIDLastTime", lastTime);
    if (c.running) {
      EXPECT_EQ(pid, KsProcessID());
      // The boot time is cut to its low 32 bits and then read as signed, the form in which the
      // int32_t reader returns it.
      EXPECT_EQ(bootTime, int32_t(uint32_t(KsBootTime())));
      EXPECT_GE(lastTime, int32_t(before));
      EXPECT_LE(lastTime, int32_t(after));
    } else {
      EXPECT_EQ(pid, 0);
      EXPECT_EQ(bootTime, 0);
      EXPECT_EQ(lastTime, 0);
    }
  }
}

// Compares whole child lists, so an element that is added, dropped or moved fails here. The
// optional state fields are given nonzero values first, because otherwise their elements would be
// missing from the expected list.
TEST_F(ConfigWriteTest, StateAndOptionsAreWrittenInTheirOrder) {
  Indexer& indexer = *mIndexer;
  indexer.mPathsHavingPrivilegeError = {"/Volumes/Data/private", "/Users/x/secret"};
  indexer.mCrawlerQueue = {Step("/data/A", 1)};
  indexer.mIndexInfos = {{U16("sig-A"), 10, 4}};
  indexer.mOrphanFilesNotPruned = true;
  indexer.mUpdates.firstStop = 1000;
  indexer.mUpdates.lastStart = 2000;
  indexer.mUpdates.lastStop = 3000;
  indexer.mUpload.status = 3;
  indexer.mUpload.failure.kind = 2;
  indexer.mUpload.failure.libcurlError = 67;
  indexer.mUpload.failure.description = "Login denied";
  indexer.WriteConfigFile(false);

  XMLTree root(LoadConfig());
  mxml_node_t* state = XMLHelper::GetElement(root.get(), "IndexState");
  EXPECT_EQ(ChildNames(state),
            (X{"PathsHavingPrivilegeError", "CrawlerQueue", "IndexInfos", "OrphanFilesNotPruned",
               "FirstUpdateStopDate", "LastUpdateStartDate", "LastUpdateStopDate",
               "ArchiveUploaderStatus", "ArchiveUploaderErrorKind", "ArchiveUploaderLibcurlError",
               "ArchiveUploaderLibcurlErrorDescription"}));
  mxml_node_t* paths = XMLHelper::GetElement(state, "PathsHavingPrivilegeError");
  // Two equal names mean one Path element for each folder. ChildText then yields the first of
  // them, which also fixes the order.
  EXPECT_EQ(ChildNames(paths), (X{"Path", "Path"}));
  EXPECT_EQ(ChildText(paths, "Path"), "/Volumes/Data/private");
  mxml_node_t* signature =
      XMLHelper::GetElement(XMLHelper::GetElement(state, "IndexInfos"), "LocationSignature");
  EXPECT_EQ(ChildNames(signature), (X{"Signature", "NumberOfItems", "NumberOfExtractable"}));
  EXPECT_EQ(ChildText(state, "ArchiveUploaderLibcurlErrorDescription"), "Login denied");

  EXPECT_EQ(ChildNames(XMLHelper::GetElement(root.get(), "IndexerOptions")),
            (X{"LogQuery", "CrawlerPort", "CrawlerMinTimeout.v7", "CrawlerMaxTimeout.v7",
               "CrawlerTimeoutByMegabyte.v7", "IgnoreAttributesModificationDate"}));
  // The Config form of the settings: an old element of the options is never written.
  EXPECT_EQ(XMLHelper::GetElement(root.get(), "AllowRemoteConnectionQueries"), nullptr);
}

// FirstUpdateStopDate is expected even when it is 0, while the orphan flag and the two last dates
// appear only when set. For example, first 5, start 6 and stop 0 give FirstUpdateStopDate and
// LastUpdateStartDate, with no LastUpdateStopDate.
TEST_F(ConfigWriteTest, OptionalStateElementsAreWrittenOnlyWhenSet) {
  struct Case {
    bool orphans;
    int64_t first, start, stop;
    X expected;  // the state's children between IndexInfos and ArchiveUploaderStatus
  };
  const Case cases[] = {
      {false, 0, 0, 0, {"FirstUpdateStopDate"}},
      {true, 0, 0, 0, {"OrphanFilesNotPruned", "FirstUpdateStopDate"}},
      {false, 5, 6, 0, {"FirstUpdateStopDate", "LastUpdateStartDate"}},
      {false, 0, 0, 7, {"FirstUpdateStopDate", "LastUpdateStopDate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.orphans << " " << c.first << " " << c.start << " " << c.stop);
    mIndexer->mOrphanFilesNotPruned = c.orphans;
    mIndexer->mUpdates.firstStop = c.first;
    mIndexer->mUpdates.lastStart = c.start;
    mIndexer->mUpdates.lastStop = c.stop;
    mIndexer->WriteConfigFile(false);
    XMLTree root(LoadConfig());
    X names = ChildNames(XMLHelper::GetElement(root.get(), "IndexState"));
    // Three elements stand before the compared slice and four ArchiveUploader ones after it. With
    // fewer than seven names, begin() + 3 would pass end() - 4 and the range would be invalid;
    // with exactly seven it is empty.
    ASSERT_GE(names.size(), 7u);
    EXPECT_EQ(X(names.begin() + 3, names.end() - 4), c.expected);
  }
}

// The saved queue drops the markers and keeps at most one resume point, that of the queue's head.
// If the head is a marker, the first saved item gets none, even though it is a location step: with
// S, A, B, E and the point /data/A/x at 9, both items are saved without it.
TEST_F(ConfigWriteTest, SavedQueueHoldsLocationStepsAndTheHeadsResumePoint) {
  struct Case {
    const char* name;
    std::deque<CrawlerQueueElem> queue;
    std::string resumePath;  // the indexer's, from a crawler that exited
    int32_t resumeProgress;
    // Per saved item: path, phase, and the resume point ("" when it carries none).
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // Takes the step by value, so it returns a changed copy that can be used directly in the table.
  auto withResume = [](CrawlerQueueElem step, const char* path, int32_t progress) {
    step.resumePath = U16(path);
    step.resumeProgress = progress;
    return step;
  };
  const Case cases[] = {
      {"update with markers",
       {StartMarker(), Step("/data/A", 0), Step("/data/B", 0), EndMarker()},
       "",
       0,
       {{"/data/A:0", ""}, {"/data/B:0", ""}}},
      {"marker at the head keeps no resume point",
       {StartMarker(), Step("/data/A", 0), Step("/data/B", 0), EndMarker()},
       "/data/A/x",
       9,
       {{"/data/A:0", ""}, {"/data/B:0", ""}}},
      {"resume point on the first item only",
       {Step("/data/A", 1), Step("/data/B", 1)},
       "/data/A/x",
       9,
       {{"/data/A:1", "/data/A/x@9"}, {"/data/B:1", ""}}},
      {"head's own point not yet sent",
       {withResume(Step("/data/A", 2), "/data/A/y", 3), Step("/data/B", 1)},
       "",
       0,
       {{"/data/A:2", "/data/A/y@3"}, {"/data/B:1", ""}}},
      {"the exited crawler's point comes first",
       {withResume(Step("/data/A", 2), "/data/A/y", 3)},
       "/data/A/x",
       9,
       {{"/data/A:2", "/data/A/x@9"}}},
      {"a later step's point is not saved",
       {Step("/data/A", 0), withResume(Step("/data/B", 0), "/data/B/y", 3)},
       "",
       0,
       {{"/data/A:0", ""}, {"/data/B:0", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mIndexer->mCrawlerQueue = c.queue;
    // The indexer's own resume point wins over the one in the head step: /data/A/x@9 is saved
    // although the step carries /data/A/y@3. Both fields are set in each case, since a leftover
    // path would give the next case a point it does not expect.
    mIndexer->mResumePath = c.resumePath;
    mIndexer->mResumeProgress = c.resumeProgress;
    mIndexer->WriteConfigFile(true);

    XMLTree root(LoadConfig());
    mxml_node_t* queue =
        XMLHelper::GetElement(XMLHelper::GetElement(root.get(), "IndexState"), "CrawlerQueue");
    std::vector<std::pair<std::string, std::string>> saved;
    // Turns each item into a pair such as "/data/A:2" and "/data/A/x@9", so one comparison covers
    // number, order, phase and resume point.
    for (mxml_node_t* item = XMLHelper::GetFirstChildElement(queue); item;
         item = XMLHelper::GetNextSiblingElement(item)) {
      EXPECT_EQ(XMLHelper::GetElementName(item), "CrawlerQueueItem");
      const std::string path = ChildText(XMLHelper::GetElement(item, "Location"), "Path");
      EXPECT_EQ(ChildText(item, "PathFlags"), "15");
      std::string resume;
      // ResumePath and ResumeProgress are written together or not at all; a lone progress value
      // fails in the else branch.
      if (ChildText(item, "ResumePath") != "<absent>") {
        resume = ChildText(item, "ResumePath") + "@" + ChildText(item, "ResumeProgress");
      } else {
        EXPECT_EQ(ChildText(item, "ResumeProgress"), "<absent>");
      }
      saved.emplace_back(path + ":" + ChildText(item, "Phase"), resume);
    }
    EXPECT_EQ(saved, c.expected);
  }
}

// A port that is not fixed is written as 0 even while the indexer has one in use, as with 8123 and
// false, so the next run does not take it for a fixed port.
TEST_F(ConfigWriteTest, CrawlerPortIsWrittenOnlyWhenFixed) {
  struct Case {
    uint16_t port;
    bool fixed;
    const char* written;
  };
  const Case cases[] = {{8123, true, "8123"}, {8123, false, "0"}, {0, false, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    mIndexer->mCrawler.port = c.port;
    mIndexer->mCrawler.portFixed = c.fixed;
    mIndexer->WriteConfigFile(false);
    XMLTree root(LoadConfig());
    EXPECT_EQ(ChildText(XMLHelper::GetElement(root.get(), "IndexerOptions"), "CrawlerPort"),
              c.written);
  }
}

// Several levels of the path are missing, so the write has to create the parents as well as the
// package folder.
TEST_F(ConfigWriteTest, MissingIndexFolderIsCreatedAndConfigIsOwnerOnly) {
  mIndexer->mIndexPath = mTemp / "new/deeper/Index.ksindex";
  mIndexer->WriteConfigFile(false);
  const std::string path = mIndexer->mIndexPath + "/Config";
  EXPECT_EQ(mIndexer->ConfigFilePath(), path);
  ASSERT_TRUE(KsFileExists(path));
  // Only the owner may read or write the file, which carries the settings and with them the
  // archive password.
  EXPECT_EQ(PermissionsOf(path), 0600u);
  // Nothing but Config is left in the folder (no temporary file).
  EXPECT_EQ(FolderEntries(mIndexer->mIndexPath), X{"Config"});
}

// The date is 64 bits wide but the engine receives four bytes, highest first: 0x12345678AB loses
// its top byte 0x12 and becomes 34 56 78 AB. The case with 0 runs first, before any date has been
// set, and expects the engine's date to stay empty.
TEST_F(ConfigWriteTest, EngineGetsTheLow32BitsOfTheStopDateBigEndian) {
  struct Case {
    int64_t stop;
    std::string expected;  // the engine's last update date bytes afterwards
  };
  const Case cases[] = {
      {0, ""},
      {0x12345678ABLL, std::string("\x34\x56\x78\xAB", 4)},
      {1700000000, std::string("\x65\x53\xF1\x00", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    Kestrun& engine = OpenEngine(0);
    mIndexer->mUpdates.lastStop = c.stop;
    mIndexer->WriteConfigFile(false);
    EXPECT_EQ(engine.GetLastUpdateDate(), c.expected);
    // The indexer only borrows the engine, so its pointer is cleared before the engine is
    // destroyed; otherwise it would dangle until the next OpenEngine.
    mIndexer->mEngine = nullptr;
    mEngine.reset();
  }
}

// The three cases fail at different points: creating the folder, having no path at all, and
// putting the file in place. Each has to leave a log entry that names WriteConfigFile and has the
// class file.
TEST_F(ConfigWriteTest, FailureIsLoggedAndNeverThrown) {
  AttachLog();
  struct Case {
    const char* name;
    std::string indexPath;
    std::string configAsFolder;  // a folder in the way of Config, with one file in it
  };
  const Case cases[] = {
      {"index folder cannot be created", "/proc/self/none/Index.ksindex", ""},
      {"empty index path", "", ""},
      {"a folder stands where Config goes", IndexPath(), "keep.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mIndexer->mIndexPath = c.indexPath;
    // The file inside makes the folder non-empty, so it cannot be removed as an empty folder to
    // make room for Config; the check after the write confirms that it is still there.
    if (!c.configAsFolder.empty()) {
      KsCreateFolder(c.indexPath + "/Config");
      std::ofstream(c.indexPath + "/Config/" + c.configAsFolder) << "x";
    }
    // The log grows across the cases. Remembering its size limits the search to text added by this
    // write, so an earlier case's entry cannot satisfy it.
    const size_t logBefore = LogText().size();
    EXPECT_NO_THROW(mIndexer->WriteConfigFile(true));
    const std::string logged = LogText().substr(logBefore);
    EXPECT_NE(logged.find("WriteConfigFile"), std::string::npos) << logged;
    EXPECT_NE(logged.find("class=file"), std::string::npos) << logged;
    // An empty index path must not make "Config" a file of the working folder.
    EXPECT_FALSE(KsFileExists("Config"));
    if (!c.configAsFolder.empty()) {
      EXPECT_TRUE(KsFileExists(c.indexPath + "/Config/" + c.configAsFolder));
      EXPECT_EQ(FolderEntries(c.indexPath), X{"Config"});
    }
  }
}

TEST_F(ConfigWriteTest, UnwritableIndexFolderKeepsTheOldConfig) {
  AttachLog();
  // Root writes into read-only folders.
  test_support::RunChecksUnprivileged({mTemp.Path()}, [&] {
    // This text differs from anything the stopped form produces, since that has no IndexerPID, so
    // finding it unchanged later proves that the old file was not replaced.
    const std::string old = ConfigText("<IndexerPID>42</IndexerPID>");
    WriteConfig(old);
    // Mode 0500 lets the owner list and enter the folder but not create, rename or delete entries
    // in it. The log lies outside this folder and can still be written.
    ASSERT_EQ(::chmod(IndexPath().c_str(), 0500), 0);
    mIndexer->mUpdates.lastStop = 1234;
    EXPECT_NO_THROW(mIndexer->WriteConfigFile(false));
    ::chmod(IndexPath().c_str(), 0700);
    EXPECT_EQ(ReadText(ConfigPath()), old);
    EXPECT_NE(LogText().find("### HIERARCHICAL EXCEPTION CAUGHT WriteConfigFile ###"),
              std::string::npos);
  });
}

// Checks that the dates WriteConfigFile stores mean the same to the daemon's schedule. Start 1000
// and stop 2000 give 2600, which is already past at 100000, so the result is not moved up to the
// present. Start 3000 after stop 2000 gives 100600 instead.
TEST_F(ConfigWriteTest, DaemonScheduleCountsFromTheWrittenDates) {
  struct Case {
    int64_t start, stop;
    int64_t expectedNext;  // with now = 100000 and an interval of 10 minutes
  };
  constexpr int64_t kNow = 100000;
  const Case cases[] = {
      {1000, 2000, 2000 + 600},  // last update finished: count from its end
      {3000, 2000, kNow + 600},  // an update started after the last stop: count from now
      {0, 5000, 5000 + 600},     // no start on record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.stop);
    mIndexer->mUpdates.lastStart = c.start;
    mIndexer->mUpdates.lastStop = c.stop;
    mIndexer->WriteConfigFile(true);

    StarterSettings settings;
    StarterSettings::Services services = settings.GetServices();
    // Replaces the clock so the expected times are exact. The services are fetched, changed and
    // set back, which leaves the others as they were.
    services.now = [] { return kNow; };
    settings.SetServices(services);
    StarterSettings::Source source;
    source.Path = IndexPath();
    source.ScheduledUpdate = true;
    // The negative value stands for an interval in minutes, so -10 adds the 600 seconds seen in
    // the table.
    source.ScheduledDay = -10;
    settings.CalculateSourceSchedule(source, false);
    EXPECT_EQ(source.NextScheduledUpdate, c.expectedNext);
  }
}

}  // namespace
}  // namespace config_test
