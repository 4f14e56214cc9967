// Reading Config: what is reset, what is kept, the older spellings and elements, the crawl
// queue that becomes the resume list, the one-shot marks of a rebuild, the indexer options,
// and files that are missing, damaged or unreadable.
#include <sys/stat.h>

#include <tuple>

#include "server/indexer/config/ConfigTestSupport.h"
#include "support/UnprivilegedUser.h"

namespace config_test {
namespace {

using X = std::vector<std::string>;

// The name can be varied because older files spell this element differently.
std::string State(const std::string& body, const std::string& name = "IndexState") {
  return "<" + name + ">" + body + "</" + name + ">";
}

// The text in rest follows the location inside the item; left empty, it leaves every other field
// to its default. The path goes in unescaped, so it must not hold markup characters.
std::string QueueItem(const std::string& path, const std::string& rest) {
  return "<CrawlerQueueItem><Location><Enabled>true</Enabled><Path>" + path +
         "</Path><CustomLocationVersion>1</CustomLocationVersion></Location>" + rest +
         "</CrawlerQueueItem>";
}

// "path:phase" per resume item.
X ResumeSummary(const std::vector<ResumeItem>& items) {
  X summary;
  for (const ResumeItem& item : items) {
    summary.push_back(U8(item.location.Path) + ":" + std::to_string(item.Phase));
  }
  return summary;
}

// FillSentinels puts recognisable values in the indexer before a reading. The two Expect methods
// then tell a field that was reset from one that was left alone, which default values could not
// show.
class ConfigReadTest : public ConfigFixture {
 protected:
  // Values that a reading resets, and values it must keep unless the file says otherwise.
  void FillSentinels() {
    Indexer& indexer = *mIndexer;
    indexer.mPIDInConfig = 7;
    indexer.mIndexInfos = {{U16("old"), 1, 1}};
    indexer.mOrphanFilesNotPruned = true;
    indexer.mUpdates.firstStop = 11;
    indexer.mUpdates.lastStart = 12;
    indexer.mUpdates.lastStop = 13;
    indexer.mUpload.status = 2;
    indexer.mUpload.failure.kind = 3;
    indexer.mUpload.failure.libcurlError = 4;
    indexer.mUpload.failure.description = "old";
    indexer.mLogQuery = true;
    indexer.mSettings.StoreRawFiles = true;
    indexer.mSettings.IndexedLocations = {Custom("/data/kept")};
    indexer.mPathsHavingPrivilegeError = {"/kept"};
    indexer.mCrawler.port = 7000;
    indexer.mCrawler.portFixed = true;
    indexer.mCrawler.minTimeout = 21;
    indexer.mCrawler.maxTimeout = 22;
    indexer.mCrawler.timeoutByMegabyte = 23;
    indexer.mIgnoreAttributesModificationDate = true;
  }

  // Holds after a Config was read that gave none of these values, not after a missing Config,
  // which leaves even these fields as they were.
  void ExpectResetValues() {
    const Indexer& indexer = *mIndexer;
    EXPECT_EQ(indexer.mPIDInConfig, 0);
    EXPECT_TRUE(indexer.mIndexInfos.empty());
    EXPECT_FALSE(indexer.mOrphanFilesNotPruned);
    EXPECT_EQ(indexer.mUpdates.firstStop, 0);
    EXPECT_EQ(indexer.mUpdates.lastStart, 0);
    EXPECT_EQ(indexer.mUpdates.lastStop, 0);
    EXPECT_EQ(indexer.mUpload.status, 0);
    EXPECT_EQ(indexer.mUpload.failure.kind, 0);
    EXPECT_EQ(indexer.mUpload.failure.libcurlError, 0);
    EXPECT_EQ(indexer.mUpload.failure.description, "");
  }

  // The resume list is no sentinel: FillSentinels leaves it alone, and its being empty shows that
  // the reading added no item.
  void ExpectKeptValues() {
    const Indexer& indexer = *mIndexer;
    EXPECT_TRUE(indexer.mLogQuery);
    EXPECT_TRUE(indexer.mSettings.StoreRawFiles);
    ASSERT_EQ(indexer.mSettings.IndexedLocations.size(), 1u);
    EXPECT_EQ(U8(indexer.mSettings.IndexedLocations[0].Path), "/data/kept");
    EXPECT_EQ(indexer.mPathsHavingPrivilegeError, X{"/kept"});
    EXPECT_EQ(indexer.mCrawler.port, 7000);
    EXPECT_TRUE(indexer.mCrawler.portFixed);
    EXPECT_EQ(indexer.mCrawler.minTimeout, 21);
    EXPECT_EQ(indexer.mCrawler.maxTimeout, 22);
    EXPECT_EQ(indexer.mCrawler.timeoutByMegabyte, 23);
    EXPECT_TRUE(indexer.mIgnoreAttributesModificationDate);
    EXPECT_TRUE(indexer.mResumeList.empty());
  }
};

// A missing file is not treated as an empty one: the process number stays 7 and the stop date 13,
// where an undecodable file would set both to 0.
TEST_F(ConfigReadTest, MissingConfigChangesNothingAndCreatesNoFile) {
  FillSentinels();
  mIndexer->ReadConfigFile();
  EXPECT_EQ(mIndexer->mPIDInConfig, 7);
  EXPECT_EQ(mIndexer->mUpdates.lastStop, 13);
  EXPECT_EQ(mIndexer->mUpload.status, 2);
  ExpectKeptValues();
  EXPECT_TRUE(KsIsFolder(IndexPath()));
  EXPECT_FALSE(KsFileExists(ConfigPath()));
}

TEST_F(ConfigReadTest, UndecodableConfigReadsLikeAnEmptyDocument) {
  // The last two cases hold a complete IndexerPID of 5, which must still not be taken: in one the
  // document never closes, in the other the root element is not Config.
  const std::string cases[] = {
      "this is not XML <",
      "",
      "<?xml version=\"1.0\"?><Config><IndexerPID>5</IndexerPID>",  // cut short
      ConfigText("<IndexerPID>5</IndexerPID>" + State("<LastUpdateStopDate>9</LastUpdateStopDate>"),
                 "Settings"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Filled anew for each text, because the reading before has already reset half of the values.
    FillSentinels();
    WriteConfig(text);
    EXPECT_NO_THROW(mIndexer->ReadConfigFile());
    ExpectResetValues();
    ExpectKeptValues();
  }
}

TEST_F(ConfigReadTest, UnreadableConfigThrowsAndIsLogged) {
  AttachLog();
  // A folder where the file should be cannot be read, whoever runs the test.
  KsCreateFolder(ConfigPath());
  EXPECT_THROW(mIndexer->ReadConfigFile(), HierarchicalException);
  EXPECT_NE(LogText().find("### HIERARCHICAL EXCEPTION CAUGHT ReadConfigFile ###"),
            std::string::npos);
  // The folder has to make way before a file can be written under the same name.
  KsDeleteFile(ConfigPath());

  WriteConfig(ConfigText("<IndexerPID>5</IndexerPID>"));
  ASSERT_EQ(::chmod(ConfigPath().c_str(), 0), 0);
  // Root reads files whatever their permissions: as root the read is made as another user.
  test_support::RunChecksUnprivileged({mTemp.Path()}, [this] {
    // A plain try instead of EXPECT_THROW, because the exception itself is examined: its first
    // entry must carry the class code of the file layer.
    try {
      mIndexer->ReadConfigFile();
      ADD_FAILURE() << "an unreadable Config was read";
    } catch (const HierarchicalException& failure) {
      EXPECT_EQ(failure.First().classCode, KsClassCode("file"));
    }
  });
}

TEST_F(ConfigReadTest, ProcessIdentifierAndStateSpellings) {
  struct Case {
    std::string body;
    int32_t pid;
    int64_t stop;
  };
  // This time is 1700000000 in seconds since 1970, the number the cases expect.
  const std::string stop = "<LastUpdateStopDate>2023-11-14T22:13:20Z</LastUpdateStopDate>";
  // Without an IndexerPID the sentinel 7 becomes 0. For the unknown spelling the stop date becomes
  // 0 as well, which shows that the old value was reset although no state was found.
  const Case cases[] = {
      {"<IndexerPID>4242</IndexerPID>" + State(stop), 4242, 1700000000},
      {State(stop, "indexState"), 0, 1700000000},
      {State(stop, "Indexstate"), 0, 1700000000},
      {State(stop, "INDEXSTATE"), 0, 0},  // not a spelling any indexer wrote
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FillSentinels();
    WriteConfig(ConfigText(c.body));
    mIndexer->ReadConfigFile();
    EXPECT_EQ(mIndexer->mPIDInConfig, c.pid);
    EXPECT_EQ(mIndexer->mUpdates.lastStop, c.stop);
  }
}

TEST_F(ConfigReadTest, OlderStopDateIsReadAndWrittenBackUnderTheCurrentName) {
  struct Case {
    std::string state;
    int64_t stop;
  };
  // Dates may also stand as plain seconds. Where both names occur, the current one wins even
  // though the older one comes later in the file. A start date alone does not count as a stop
  // date, so the last case must bring the 2000 of the case before back to 0.
  const Case cases[] = {
      {"<LastUpdateDate>1000</LastUpdateDate>", 1000},
      {"<LastUpdateStopDate>2000</LastUpdateStopDate>", 2000},
      {"<LastUpdateStopDate>2000</LastUpdateStopDate><LastUpdateDate>1000</LastUpdateDate>", 2000},
      {"<LastUpdateStartDate>500</LastUpdateStartDate>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    WriteConfig(ConfigText(State(c.state)));
    mIndexer->ReadConfigFile();
    EXPECT_EQ(mIndexer->mUpdates.lastStop, c.stop);

    mIndexer->WriteConfigFile(false);
    XMLTree root(LoadConfig());
    mxml_node_t* state = XMLHelper::GetElement(root.get(), "IndexState");
    EXPECT_EQ(XMLHelper::GetElement(state, "LastUpdateDate"), nullptr);
    // Starts at 0, so a Config written without a stop date also agrees with the case that expects
    // 0.
    int64_t written = 0;
    XMLHelper::GetDateTime(state, "LastUpdateStopDate", written);
    EXPECT_EQ(written, c.stop);
  }
}

TEST_F(ConfigReadTest, ArchiveStatusInProgressReadsBackAsAborted) {
  struct Case {
    std::string element;
    int32_t status;
  };
  // Status 1 becomes 4 because an upload that was under way when Config was written is not under
  // way for whoever reads it. The other values pass unchanged, and a missing element replaces the
  // sentinel 2 with 0.
  const Case cases[] = {
      {"<ArchiveUploaderStatus>1</ArchiveUploaderStatus>", 4},
      {"<ArchiveUploaderStatus>2</ArchiveUploaderStatus>", 2},
      {"<ArchiveUploaderStatus>3</ArchiveUploaderStatus>", 3},
      {"<ArchiveUploaderStatus>4</ArchiveUploaderStatus>", 4},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    FillSentinels();
    WriteConfig(
        ConfigText(State(c.element + "<ArchiveUploaderErrorKind>5</ArchiveUploaderErrorKind>"
                                     "<ArchiveUploaderLibcurlError>67</ArchiveUploaderLibcurlError>"
                                     "<ArchiveUploaderLibcurlErrorDescription>Login denied"
                                     "</ArchiveUploaderLibcurlErrorDescription>")));
    mIndexer->ReadConfigFile();
    // The failure's details are read whatever the status is, even when the status element is
    // absent.
    EXPECT_EQ(mIndexer->mUpload.status, c.status);
    EXPECT_EQ(mIndexer->mUpload.failure.kind, 5);
    EXPECT_EQ(mIndexer->mUpload.failure.libcurlError, 67);
    EXPECT_EQ(mIndexer->mUpload.failure.description, "Login denied");
  }
}

TEST_F(ConfigReadTest, QueueItemsBecomeResumeItemsWithDefaults) {
  // The first item gives nothing but its location and shows the defaults. The second sets
  // PathFlags to 0, which must stay 0 and not be mistaken for an absent element, whose default is
  // 15.
  WriteConfig(ConfigText(State("<CrawlerQueue>" + QueueItem("/data/A", "") +
                               QueueItem("/data/B",
                                         "<PathFlags>0</PathFlags><Phase>2</Phase>"
                                         "<ResumePath>/data/B/sub/f\xC3\xA9.txt</ResumePath>"
                                         "<ResumeProgress>77</ResumeProgress>") +
                               "</CrawlerQueue>")));
  mIndexer->ReadConfigFile();
  const std::vector<ResumeItem>& items = mIndexer->mResumeList;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].location.Enabled);
  EXPECT_EQ(items[0].PathFlags, 15);
  EXPECT_EQ(items[0].Phase, 0);
  EXPECT_EQ(items[0].ResumePath, u"");
  EXPECT_EQ(items[0].ResumeProgress, 0);
  EXPECT_EQ(items[1].PathFlags, 0);
  EXPECT_EQ(items[1].Phase, 2);
  // The two UTF-8 bytes C3 A9 in the file become the single UTF-16 unit 00E9.
  EXPECT_EQ(items[1].ResumePath, u"/data/B/sub/f\u00E9.txt");
  EXPECT_EQ(items[1].ResumeProgress, 77);
}

TEST_F(ConfigReadTest, DuplicateLocationsMergeIntoTheFirstWithTheSmallerPhase) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> alreadyListed;
    std::vector<std::pair<std::string, int>> saved;
    X expected;
  };
  // An item keeps the place of its first occurrence and takes the smallest phase found for its
  // path. In the third case A has phases 2 and 1 and gives 1, B has 0 and 2 and gives 0, and C
  // follows with 1. Paths are compared as written, so a trailing slash makes another location.
  const Case cases[] = {
      {"phases 2 then 1", {}, {{"/data/A", 2}, {"/data/A", 1}}, {"/data/A:1"}},
      {"phases 1 then 2", {}, {{"/data/A", 1}, {"/data/A", 2}}, {"/data/A:1"}},
      {"other paths stay in order",
       {},
       {{"/data/A", 2}, {"/data/B", 0}, {"/data/A", 1}, {"/data/C", 1}, {"/data/B", 2}},
       {"/data/A:1", "/data/B:0", "/data/C:1"}},
      {"same path differently written is another path",
       {},
       {{"/data/A", 2}, {"/data/A/", 1}},
       {"/data/A:2", "/data/A/:1"}},
      {"an item already listed absorbs the saved one",
       {{"/data/A", 2}},
       {{"/data/A", 0}},
       {"/data/A:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading adds to the list instead of replacing it, so items left from the case before would
    // be merged into this one.
    mIndexer->mResumeList.clear();
    for (const auto& [path, phase] : c.alreadyListed) {
      ResumeItem item;
      item.location = Custom(path);
      item.Phase = phase;
      mIndexer->mResumeList.push_back(item);
    }
    std::string queue;
    for (const auto& [path, phase] : c.saved) {
      queue += QueueItem(path, "<Phase>" + std::to_string(phase) + "</Phase>");
    }
    WriteConfig(ConfigText(State("<CrawlerQueue>" + queue + "</CrawlerQueue>")));
    mIndexer->ReadConfigFile();
    // Comparing the whole summary checks order, phases and the number of items at once.
    EXPECT_EQ(ResumeSummary(mIndexer->mResumeList), c.expected);
  }
}

TEST_F(ConfigReadTest, RebuildMarksSkipTheQueueAndTheFirstDateOnceOnly) {
  const std::string config = ConfigText(State("<CrawlerQueue>" + QueueItem("/data/A", "") +
                                              "</CrawlerQueue>"
                                              "<FirstUpdateStopDate>100</FirstUpdateStopDate>"
                                              "<LastUpdateStartDate>200</LastUpdateStartDate>"
                                              "<LastUpdateStopDate>300</LastUpdateStopDate>"));
  struct Case {
    bool skipQueue, skipFirstDate;
    size_t resumeItems;
    int64_t firstDate;
  };
  // Each mark acts on its own: skipQueue drops the one queue item, skipFirstDate leaves the first
  // date at 0, and neither touches the other's value.
  const Case cases[] = {
      {false, false, 1, 100},
      {true, false, 0, 100},
      {false, true, 1, 0},
      {true, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.skipQueue << c.skipFirstDate);
    WriteConfig(config);
    mIndexer->mResumeList.clear();
    mIndexer->mSkipCrawlQueue = c.skipQueue;
    mIndexer->mUpdates.skipFirstDate = c.skipFirstDate;
    mIndexer->ReadConfigFile();
    EXPECT_EQ(mIndexer->mResumeList.size(), c.resumeItems);
    EXPECT_EQ(mIndexer->mUpdates.firstStop, c.firstDate);
    // The other two dates are read in all four cases; the mark concerns the first stop date alone.
    EXPECT_EQ(mIndexer->mUpdates.lastStart, 200);
    EXPECT_EQ(mIndexer->mUpdates.lastStop, 300);
    EXPECT_FALSE(mIndexer->mSkipCrawlQueue);
    EXPECT_FALSE(mIndexer->mUpdates.skipFirstDate);

    // The next reading takes everything.
    mIndexer->mResumeList.clear();
    // The same file is read again with the list emptied, so the one item and the date 100 must
    // come from this reading.
    mIndexer->ReadConfigFile();
    EXPECT_EQ(mIndexer->mResumeList.size(), 1u);
    EXPECT_EQ(mIndexer->mUpdates.firstStop, 100);
  }
}

TEST_F(ConfigReadTest, RebuildMarksAreSpentByAReadingThatFindsNoState) {
  // A rebuilt index whose Config is missing or has no state: the marks must not wait for a
  // later reading (after a crawler exit), which would drop the queue saved meanwhile.
  const std::string firstReadings[] = {"", ConfigText("<IndexerOptions/>")};
  // Here the empty string stands for no file at all, not for an empty file; the loop below writes
  // Config just for the second case.
  for (const std::string& first : firstReadings) {
    SCOPED_TRACE(first.empty() ? "no Config" : first);
    KsDeleteFile(ConfigPath());
    if (!first.empty()) WriteConfig(first);
    mIndexer->mResumeList.clear();
    mIndexer->mSkipCrawlQueue = true;
    mIndexer->mUpdates.skipFirstDate = true;
    mIndexer->ReadConfigFile();
    // Both marks are gone although this reading had no queue and no date to skip.
    EXPECT_FALSE(mIndexer->mSkipCrawlQueue);
    EXPECT_FALSE(mIndexer->mUpdates.skipFirstDate);

    WriteConfig(ConfigText(State("<CrawlerQueue>" + QueueItem("/data/A", "") +
                                 "</CrawlerQueue>"
                                 "<FirstUpdateStopDate>100</FirstUpdateStopDate>")));
    // This Config stands for the one saved meanwhile. With a mark still set, the list would stay
    // empty or the date would be 0.
    mIndexer->ReadConfigFile();
    EXPECT_EQ(mIndexer->mResumeList.size(), 1u);
    EXPECT_EQ(mIndexer->mUpdates.firstStop, 100);
  }
}

TEST_F(ConfigReadTest, IndexerOptions) {
  struct Case {
    const char* name;
    std::string options;  // "" for no IndexerOptions element at all
    uint16_t port;
    bool fixed;
    bool logQuery;
    int32_t minTimeout;
    bool ignoreAttributes;
  };
  // Within an options element an absent LogQuery means false, while an absent port, timeout or
  // attribute option keeps what was held. Port 0 is taken and lifts the fixing, whereas 70000 does
  // not fit in 16 bits and leaves both the port 7000 and its being fixed alone.
  const Case cases[] = {
      {"no options element keeps everything", "", 7000, true, true, 21, true},
      {"empty options", "<IndexerOptions/>", 7000, true, false, 21, true},
      {"port 0 is not fixed", "<IndexerOptions><CrawlerPort>0</CrawlerPort></IndexerOptions>", 0,
       false, false, 21, true},
      {"a port is fixed",
       "<IndexerOptions><LogQuery>true</LogQuery><CrawlerPort>8123</CrawlerPort>"
       "<CrawlerMinTimeout.v7>5</CrawlerMinTimeout.v7>"
       "<IgnoreAttributesModificationDate>false</IgnoreAttributesModificationDate>"
       "</IndexerOptions>",
       8123, true, true, 5, false},
      {"no port number keeps the port",
       "<IndexerOptions><CrawlerPort>70000</CrawlerPort></IndexerOptions>", 7000, true, false, 21,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinels differ from the defaults, so a kept value such as 7000 or 21 cannot be
    // confused with a reset one.
    FillSentinels();
    WriteConfig(ConfigText(c.options));
    mIndexer->ReadConfigFile();
    EXPECT_EQ(mIndexer->mCrawler.port, c.port);
    EXPECT_EQ(mIndexer->mCrawler.portFixed, c.fixed);
    EXPECT_EQ(mIndexer->mLogQuery, c.logQuery);
    EXPECT_EQ(mIndexer->mCrawler.minTimeout, c.minTimeout);
    // No case names these two options, so they must hold their sentinels throughout.
    EXPECT_EQ(mIndexer->mCrawler.maxTimeout, 22);
    EXPECT_EQ(mIndexer->mCrawler.timeoutByMegabyte, 23);
    EXPECT_EQ(mIndexer->mIgnoreAttributesModificationDate, c.ignoreAttributes);
  }

  // A port learned from the running crawler is not fixed by a Config that names no port
  // (the crawler-exited action reads Config again): fixed, the next crawler would be told
  // to listen on the old crawler's port, and Config would keep it for good.
  for (const char* options : {"", "<IndexerOptions/>"}) {
    SCOPED_TRACE(options);
    mIndexer->mCrawler.port = 5000;
    mIndexer->mCrawler.portFixed = false;
    WriteConfig(ConfigText(options));
    mIndexer->ReadConfigFile();
    // The learned port itself stays in use; what must not change is that it counts as unfixed.
    EXPECT_EQ(mIndexer->mCrawler.port, 5000);
    EXPECT_FALSE(mIndexer->mCrawler.portFixed);
  }
}

TEST_F(ConfigReadTest, PrivilegeErrorPathsAndLocationStatistics) {
  struct Case {
    const char* name;
    std::string state;
    X paths;
    std::vector<std::tuple<std::string, int32_t, int32_t>> infos;
  };
  // Numbers that are absent from a signature read as -1, which keeps "not known" apart from a
  // count of 0. In the second case the state element is there but has no lists, and that clears
  // the held paths; a Config without any state leaves them alone.
  const Case cases[] = {
      {"lists replace what was held",
       "<PathsHavingPrivilegeError><Path>/a</Path><Path>/b c</Path></PathsHavingPrivilegeError>"
       "<IndexInfos><LocationSignature><Signature>\xE2\x80\x96/data/A</Signature>"
       "<NumberOfItems>10</NumberOfItems><NumberOfExtractable>4</NumberOfExtractable>"
       "</LocationSignature><LocationSignature><Signature>s2</Signature></LocationSignature>"
       "</IndexInfos>",
       {"/a", "/b c"},
       {{"\xE2\x80\x96/data/A", 10, 4}, {"s2", -1, -1}}},
      {"absent lists are empty", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillSentinels();
    WriteConfig(ConfigText(State(c.state)));
    mIndexer->ReadConfigFile();
    EXPECT_EQ(mIndexer->mPathsHavingPrivilegeError, c.paths);
    std::vector<std::tuple<std::string, int32_t, int32_t>> infos;
    // The entries are turned into tuples so that a whole list can be compared, order included. The
    // signature goes back to UTF-8 on the way.
    for (const IndexInfo& info : mIndexer->mIndexInfos) {
      infos.emplace_back(U8(info.Signature), info.NumberOfItems, info.NumberOfExtractable);
    }
    EXPECT_EQ(infos, c.infos);
  }
}

TEST_F(ConfigReadTest, OlderIndexersConfigFile) {
  const std::filesystem::path fixture =
      std::filesystem::path(KS_TEST_SOURCE_DIR) / "fixtures" / "older-indexer.Config";
  // The fixture's text is copied into the package, so the writing at the end of the test does not
  // touch the fixture itself.
  WriteConfig(ReadText(fixture.string()));
  mIndexer->ReadConfigFile();
  const Indexer& indexer = *mIndexer;

  EXPECT_EQ(indexer.mPIDInConfig, 512);
  ASSERT_EQ(indexer.mSettings.IndexedLocations.size(), 2u);
  // The path is held with the home folder spelled out, while Config stores it with "~", as the
  // last check shows.
  EXPECT_EQ(U8(indexer.mSettings.IndexedLocations[0].Path), Home() + "/Documents");
  EXPECT_EQ(indexer.mPathsHavingPrivilegeError, X{"/Volumes/Archive/locked"});
  // The resume items follow the order of the saved queue, not that of the indexed locations, and
  // their paths are expanded in the same way.
  EXPECT_EQ(ResumeSummary(indexer.mResumeList), (X{"/Volumes/Work:1", Home() + "/Documents:1"}));
  EXPECT_EQ(indexer.mResumeList[0].PathFlags, 15);
  EXPECT_EQ(indexer.mResumeList[0].ResumePath, u"/Volumes/Work/Letters/a.txt");
  EXPECT_EQ(indexer.mResumeList[0].ResumeProgress, 120);
  EXPECT_TRUE(indexer.mOrphanFilesNotPruned);
  EXPECT_EQ(indexer.mUpdates.firstStop, 1600000000);
  EXPECT_EQ(indexer.mUpdates.lastStart, 1699990000);
  EXPECT_EQ(indexer.mUpdates.lastStop, 1700000000);
  EXPECT_EQ(indexer.mUpload.status, 4);
  EXPECT_EQ(indexer.mCrawler.port, 0);
  EXPECT_FALSE(indexer.mCrawler.portFixed);
  EXPECT_TRUE(indexer.mLogQuery);
  EXPECT_EQ(indexer.mCrawler.maxTimeout, 240);

  // Written back in the current form: current names only, the old element gone.
  mIndexer->WriteConfigFile(false);
  const std::string text = ReadText(ConfigPath());
  // The search minds case, so "indexState" does not match the current "IndexState".
  // "LastUpdateDate>" finds the old element's tags but not those of LastUpdateStopDate.
  for (const char* old : {"indexState", "LastUpdateDate>", "AllowRemoteConnectionQueries"}) {
    EXPECT_EQ(text.find(old), std::string::npos) << old;
  }
  EXPECT_NE(text.find("<Path>~/Documents</Path>"), std::string::npos);
}

}  // namespace
}  // namespace config_test
