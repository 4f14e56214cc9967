// New index settings from an administrator: which location edits restart the update, which
// queue one location, what is carried over from the old locations, and requests that
// change nothing at all (no location list, a password that does not decrypt).
#include "server/indexer/admin/AdminTestSupport.h"

#include <functional>

#include "base/HierarchicalException.h"
#include "indexer/IndexSettingsXML.h"

namespace admin_test {
namespace {

// A step of the update that was under way before the request; no full update queues it.
constexpr char kWaitingStep[] = "/data/B:2:15";

// Sends SetSettings commands to an indexer and checks what each one leaves in the crawler queue,
// the live settings, the published snapshot, the log and the saved config. A test copies the live
// settings, edits the copy, turns it into command text with Request and hands that to Apply, which
// publishes and then handles it. SetUp builds one indexer in a known state. The table-driven tests
// tear it down at the start of each round and build another with NewIndexer, AttachLog and
// Prepare, in that order, so that no case inherits the queue or settings of the one before.
class SetSettingsTest : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    AttachLog();
    Prepare();
  }

  // The index before each case: two enabled locations and a disabled one, an index with
  // documents, and one crawl step still waiting.
  void Prepare() {
    OpenEngine(2);
    IndexedLocation a = Custom("/data/A");
    a.LastIndexedFileTypes = 0x1234;  // what the last crawl of A indexed
    mIndexer->mSettings.IndexedLocations = {a, Custom("/data/B"), Custom("/data/C", false)};
    // The 2 tells this step apart from those a request queues: a restarted update queues B as
    // "/data/B:0:15" and a newly added location gets a 1. Finding "/data/B:2:15" afterwards
    // therefore proves that the old queue was kept.
    mIndexer->mCrawlerQueue.push_back(config_test::Step("/data/B", 2));
  }

  // A SetSettings command carrying settings, as an administrator's client sends it.
  static std::string Request(const IndexSettings& settings) {
    XMLTree command(XMLHelper::AddElement(nullptr, "SetSettings"));
    XMLHelper::AddInt(command.get(), "Tag", 21);
    // release() gives up the exported tree, so from here on the command tree has to own it.
    XMLHelper::AdoptElement(command.get(),
                            IndexSettingsXML::ExportSettings(settings, false).release());
    return XMLHelper::SaveAllocString(command.get());
  }

  // Applies the request as the indexer thread does after the connection has published
  // the request's settings as the snapshot; returns HandleSetSettings's answer.
  bool Apply(const std::string& request) {
    XMLTree command(XMLHelper::LoadString(request));
    // Publishing comes before the handler has judged the request, so the snapshot may already show
    // settings that are then refused. RefusedRequestsChangeNothing relies on this order to check
    // that the settings in force are what readers see afterwards.
    mIndexer->ReplaceSettingsNodeByCopy(command.get());
    return mIndexer->HandleSetSettings(command.get());
  }

  // Gives the snapshot as text so that it can be compared with LiveSettingsText as a whole; a
  // setting that is live but not published makes the two differ.
  std::string SnapshotText() {
    XMLTree copy(mIndexer->CopySettingsNode(true));
    return XMLHelper::SaveAllocString(copy.get());
  }
  std::string LiveSettingsText() {
    XMLTree exported(IndexSettingsXML::ExportSettings(mIndexer->mSettings, false));
    return XMLHelper::SaveAllocString(exported.get());
  }

  // Returns a pointer into the live vector, valid only until the locations are next replaced or
  // resized, so look it up after Apply. Null if no location has exactly this path.
  IndexedLocation* Live(const std::string& path) {
    for (IndexedLocation& location : mIndexer->mSettings.IndexedLocations) {
      if (location.Path == U16(path)) return &location;
    }
    return nullptr;
  }
};

// What counts is whether the crawled set changes. Editing, removing or disabling an enabled
// location restarts the update; adding or enabling one appends its step behind the waiting one;
// disabled locations and mere order queue nothing.
TEST_F(SetSettingsTest, LocationEditsDecideBetweenRestartQueueingOneAndNothing) {
  using Locations = std::vector<IndexedLocation>;
  struct Case {
    const char* name;
    // Works on a copy of the live settings, where index 0 is A, 1 is B and 2 is the disabled C.
    std::function<void(IndexSettings&)> edit;
    // The whole queue in order, as Steps prints it. A restart replaces the waiting step and puts
    // "S" and "E" round the new ones. The "+" stands on the first step a request queues, so with A
    // disabled it moves to B.
    X queue;
    bool restarted;  // "Settings changed" logged, the update begun again
  };
  const X unchanged{kWaitingStep};
  const Case cases[] = {
      {"an ignore pattern of an enabled location",
       [](IndexSettings& s) { s.IndexedLocations[0].IgnoredFolders = {u"/data/A/tmp"}; },
       {"S", "/data/A:0:15+", "/data/B:0:15", "E"},
       true},
      {"a file pattern of an enabled location",
       [](IndexSettings& s) { s.IndexedLocations[1].OnlyIndexFilePatterns = {u"*.txt"}; },
       {"S", "/data/A:0:15+", "/data/B:0:15", "E"},
       true},
      {"the file types of an enabled location",
       [](IndexSettings& s) { s.IndexedLocations[0].FileTypes = 0x7; },
       {"S", "/data/A:0:15+", "/data/B:0:15", "E"},
       true},
      {"the invisible-file flags of an enabled location",
       [](IndexSettings& s) { s.IndexedLocations[0].IndexInvisibleFlags = 31; },
       {"S", "/data/A:0:15+", "/data/B:0:15", "E"},
       true},
      {"names only for an enabled location",
       [](IndexSettings& s) { s.IndexedLocations[0].OnlyIndexFilenameWhenIndexingContent = true; },
       {"S", "/data/A:0:15+", "/data/B:0:15", "E"},
       true},
      {"an enabled location removed",
       [](IndexSettings& s) { s.IndexedLocations.erase(s.IndexedLocations.begin() + 1); },
       {"S", "/data/A:0:15+", "E"},
       true},
      {"an enabled location disabled",
       [](IndexSettings& s) { s.IndexedLocations[0].Enabled = false; },
       {"S", "/data/B:0:15+", "E"},
       true},
      {"an enabled location added",
       [](IndexSettings& s) { s.IndexedLocations.push_back(Custom("/data/D")); },
       {kWaitingStep, "/data/D:1:15+"},
       false},
      {"two enabled locations added: one progress period",
       [](IndexSettings& s) {
         // Only D's step carries the "+"; E joins the same progress period. A "+" on both would
         // mean that each location had begun its own.
         s.IndexedLocations.push_back(Custom("/data/D"));
         s.IndexedLocations.push_back(Custom("/data/E"));
       },
       {kWaitingStep, "/data/D:1:15+", "/data/E:1:15"},
       false},
      {"a disabled location added",
       [](IndexSettings& s) { s.IndexedLocations.push_back(Custom("/data/D", false)); }, unchanged,
       false},
      {"a disabled location enabled",
       [](IndexSettings& s) { s.IndexedLocations[2].Enabled = true; },
       {kWaitingStep, "/data/C:1:15+"},
       false},
      {"a disabled location removed", [](IndexSettings& s) { s.IndexedLocations.pop_back(); },
       unchanged, false},
      {"a disabled location edited",
       [](IndexSettings& s) { s.IndexedLocations[2].IgnoredFolders = {u"/data/C/x"}; }, unchanged,
       false},
      {"the same locations in another order",
       [](IndexSettings& s) {
         // The new list is built from copies before the old one is replaced. No queue change is
         // expected, so locations have to be matched by something other than their position.
         s.IndexedLocations =
             Locations{s.IndexedLocations[1], s.IndexedLocations[0], s.IndexedLocations[2]};
       },
       unchanged, false},
      {"only other settings", [](IndexSettings& s) { s.StoreRawFiles = true; }, unchanged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already built an indexer, and the previous round left one too. The framework calls
    // TearDown once more after the last round.
    TearDown();
    // A config left by the previous case could satisfy the checks below without this request
    // having saved anything.
    KsDeleteFile(ConfigPath());
    // The restart is recognised by searching the whole log, so a line from an earlier case would
    // count as one here.
    KsDeleteFile(mTemp / "indexer.log");
    mIndexer = NewIndexer();
    AttachLog();
    Prepare();

    IndexSettings requested = mIndexer->mSettings;
    c.edit(requested);
    // True even where nothing is queued: the answer says that the settings were taken, not that a
    // crawl follows.
    ASSERT_TRUE(Apply(Request(requested)));

    EXPECT_EQ(Steps(mIndexer->mCrawlerQueue), c.queue);
    const bool restarted =
        LogText().find("Settings changed; abort indexing\n") != std::string::npos;
    EXPECT_EQ(restarted, c.restarted) << LogText();
    // The request's settings are live, saved and published.
    EXPECT_EQ(mIndexer->mSettings.IndexedLocations.size(), requested.IndexedLocations.size());
    EXPECT_EQ(mIndexer->mSettings.StoreRawFiles, requested.StoreRawFiles);
    EXPECT_EQ(SnapshotText(), LiveSettingsText());
    XMLTree config(LoadConfig());
    ASSERT_NE(config.get(), nullptr);
    // Counts the saved locations, disabled ones included, since the config has to keep those as
    // well.
    EXPECT_EQ(config_test::ChildNames(
                  XMLHelper::GetElement(XMLHelper::GetElement(config.get(), "IndexSettings"),
                                        "IndexedLocations"))
                  .size(),
              requested.IndexedLocations.size());
    X saved;
    for (const std::string& step : c.queue) {
      // The saved queue holds neither the markers nor the "+". From "S", "/data/A:0:15+",
      // "/data/B:0:15", "E" there remain "/data/A:0:15" and "/data/B:0:15"; without a "+", substr
      // keeps the whole step.
      if (step != "S" && step != "E") saved.push_back(step.substr(0, step.find('+')));
    }
    EXPECT_EQ(SavedQueue(), saved);
  }
}

// Definition locations: the live settings keep only the enabled ones, while requests carry
// every one the snapshot listed, enabled or not.
TEST_F(SetSettingsTest, DefinitionLocationsCountOnlyWhileEnabled) {
  const std::string docs = mTemp / "home/Docs";
  const std::string mail = mTemp / "home/Mail";
  // Both definitions share one pattern, so a location sent back unedited equals its live
  // counterpart and cannot cause a restart by itself. The non-empty KSDefID is what the check at
  // the end selects by.
  auto definition = [](const std::string& path, const char* id, bool enabled) {
    IndexedLocation location = Custom(path, enabled);
    location.KSDefID = id;
    location.OnlyIndexFilePatterns = {u"*.doc"};
    return location;
  };
  struct Case {
    const char* name;
    bool docsEnabled;  // in the request
    bool mailEnabled;  // in the request, beside the others
    X queue;
    bool restarted;
    X live;  // definition locations of the live settings afterwards
  };
  const Case cases[] = {
      {"an enabled one sent back as it was, a disabled one beside it",
       true,
       false,
       {kWaitingStep},
       false,
       {docs}},
      {"the enabled one disabled",
       false,
       false,
       {"S", "/data/A:0:15+", "/data/B:0:15", "E"},
       true,
       {}},
      {"a disabled one enabled", true, true, {kWaitingStep, mail + ":1:15+"}, false, {docs, mail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    KsDeleteFile(mTemp / "indexer.log");
    mIndexer = NewIndexer();
    AttachLog();
    Prepare();
    KsCreateFolder(docs, 0700);
    KsCreateFolder(mail, 0700);
    std::vector<IndexedLocation>& live = mIndexer->mSettings.IndexedLocations;
    // Put straight into the live settings, not through a request, so the waiting step stays. Docs
    // is now index 0, ahead of A, B and C.
    live.insert(live.begin(), definition(docs, "com.example.docs", true));

    IndexSettings requested = mIndexer->mSettings;
    requested.IndexedLocations[0].Enabled = c.docsEnabled;
    // Mail is in the request but not in the live settings, as a disabled definition would be. When
    // the request enables it, it counts as added and gets the step ":1:15+".
    requested.IndexedLocations.insert(requested.IndexedLocations.begin() + 1,
                                      definition(mail, "com.example.mail", c.mailEnabled));
    ASSERT_TRUE(Apply(Request(requested)));

    EXPECT_EQ(Steps(mIndexer->mCrawlerQueue), c.queue);
    EXPECT_EQ(LogText().find("Settings changed; abort indexing\n") != std::string::npos,
              c.restarted);
    X definitions;
    for (const IndexedLocation& location : mIndexer->mSettings.IndexedLocations) {
      if (!location.KSDefID.empty()) definitions.push_back(U8(location.Path));
    }
    EXPECT_EQ(definitions, c.live);
  }
}

TEST_F(SetSettingsTest, RestartedUpdateCrawlsWithTheNewSettings) {
  IndexSettings requested = mIndexer->mSettings;
  requested.IndexedLocations[0].IgnoredFolders = {u"/data/A/tmp"};
  ASSERT_TRUE(Apply(Request(requested)));
  // The four entries are "S", A, B and "E", so index 1 is A. A step carries its own location,
  // which has to be the edited one, not the one from before the request.
  ASSERT_EQ(mIndexer->mCrawlerQueue.size(), 4u);
  EXPECT_EQ(mIndexer->mCrawlerQueue[1].location.IgnoredFolders,
            std::vector<std::u16string>{u"/data/A/tmp"});
}

TEST_F(SetSettingsTest, KnownLocationsKeepWhatTheirLastCrawlIndexed) {
  struct Case {
    const char* name;
    bool editAndAdd;  // A edited (a restart) and D added; otherwise nothing is queued
  };
  for (const Case& c :
       {Case{"locations as they were", false}, Case{"one edited, one added", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    mIndexer = NewIndexer();
    AttachLog();
    Prepare();
    IndexSettings requested = mIndexer->mSettings;
    // A client sends back what it was shown, or nothing: never what the indexer last did.
    for (IndexedLocation& location : requested.IndexedLocations) {
      // No live location has this value, so finding it afterwards would show that the request had
      // overridden the indexer's own record.
      location.LastIndexedFileTypes = 0x99;
    }
    if (c.editAndAdd) {
      requested.IndexedLocations[0].IgnoredFolders = {u"/data/A/tmp"};
      IndexedLocation added = Custom("/data/D");
      added.LastIndexedFileTypes = 0x77;
      requested.IndexedLocations.push_back(added);
    }
    ASSERT_TRUE(Apply(Request(requested)));

    struct Expected {
      const char* path;
      uint32_t lastIndexed;
    };
    // Prepare changes the value only for A; B and C keep the one Custom gave them.
    std::vector<Expected> expected{
        {"/data/A", 0x1234}, {"/data/B", 0xFFF9FFFF}, {"/data/C", 0xFFF9FFFF}};
    if (c.editAndAdd) expected.push_back({"/data/D", 0x77});  // nothing to carry over
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.path);
      IndexedLocation* location = Live(e.path);
      ASSERT_NE(location, nullptr);
      EXPECT_EQ(location->LastIndexedFileTypes, e.lastIndexed);
    }
    // Config is written after the values were carried over, even when nothing was queued.
    XMLTree config(LoadConfig());
    mxml_node_t* first = XMLHelper::GetElement(
        XMLHelper::GetElement(XMLHelper::GetElement(config.get(), "IndexSettings"),
                              "IndexedLocations"),
        "Location");
    EXPECT_EQ(ChildText(first, "Path"), "/data/A");
    // The config stores the number in decimal: 0x1234 is saved as "4660".
    EXPECT_EQ(ChildText(first, "LastIndexedFileTypes"), std::to_string(0x1234));
  }
}

TEST_F(SetSettingsTest, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;  // of a complete request
    bool throws;
  };
  const Case cases[] = {
      {"no location list",
       [](const std::string& request) {
         XMLTree command(XMLHelper::LoadString(request));
         // Only the list goes; the other changed settings stay in the request, so applying even
         // some of them shows up in the comparison of live settings.
         XMLHelper::Delete(XMLHelper::GetElement(command.get(), "IndexSettings"),
                           "IndexedLocations");
         return XMLHelper::SaveAllocString(command.get());
       },
       false},
      {"no settings at all", [](const std::string&) { return std::string("<SetSettings/>"); },
       false},
      {"an archive password that does not decrypt",
       [](const std::string& request) {
         XMLTree command(XMLHelper::LoadString(request));
         mxml_node_t* archive = XMLHelper::GetElement(
             XMLHelper::GetElement(command.get(), "IndexSettings"), "Archive");
         XMLHelper::SetString(archive, "ArchiveActionPasswordAES256", "bm53RITsrLJvb7itoaK=");
         return XMLHelper::SaveAllocString(command.get());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    mIndexer = NewIndexer();
    AttachLog();
    Prepare();
    mIndexer->PrepareGetSettings();
    const std::string settingsBefore = LiveSettingsText();
    const X queueBefore = Steps(mIndexer->mCrawlerQueue);
    // Any write to the config replaces the sentinel, so even saving the unchanged settings again
    // is noticed.
    PlantConfigSentinel();

    // Every value a request could carry differs from the live one.
    IndexSettings requested = mIndexer->mSettings;
    requested.StoreContents = false;
    requested.StoreRawFiles = true;
    requested.IndexedLocations = {Custom("/data/Z")};
    requested.ManualIgnoredFiles = {u"/data/A/junk"};
    requested.UpdateEveryEnabled = true;
    requested.UpdateEveryHour = 22;
    requested.ArchivePath = u"/Volumes/Backup";
    const std::string request = c.damage(Request(requested));

    if (c.throws) {
      // The checks below run after the exception too: a throw must leave settings, queue, config
      // and snapshot as they were, just like an answer of false.
      EXPECT_THROW(Apply(request), HierarchicalException);
    } else {
      EXPECT_FALSE(Apply(request));
    }
    EXPECT_EQ(LiveSettingsText(), settingsBefore);
    EXPECT_EQ(Steps(mIndexer->mCrawlerQueue), queueBefore);
    EXPECT_TRUE(ConfigIsSentinel());
    // Administrators reading the settings see the ones in force, not the refused request.
    EXPECT_EQ(SnapshotText(), settingsBefore);
    EXPECT_EQ(LogText().find("Settings changed"), std::string::npos);
  }
}

}  // namespace
}  // namespace admin_test
