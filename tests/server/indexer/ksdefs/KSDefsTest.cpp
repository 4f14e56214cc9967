// File-type definitions merged into index settings: the per-folder pass over a fixture
// folder of ".ksdef" files, the all-folders merge, and the list operations around it
// (pruning, version replacement, duplicates, disabled definition locations).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "indexer/Indexer.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"

namespace {

using Location = IndexedLocation;
using Settings = IndexSettings;

// Built from a string macro during static initialization, before any test runs. The macro must be
// set at build time, and the fixture files are read from the folder it names, not from the
// temporary home.
const std::string kFixtures = std::string(KS_TEST_SOURCE_DIR) + "/fixtures";

// Gives each test its own temporary home, environment and Indexer, so that folder checks and
// system bounds depend on what the test sets up. The helpers build stored locations, definition
// files and a readable form of the resulting list. Most tests change a Settings value through the
// Indexer and compare Describe's lines. Those lines leave out version, icon, patterns and
// languages, so a test about these must read the fields themselves.
class KSDefsTest : public ::testing::Test {
 protected:
  // The environment is set before the Indexer is built, so whatever it looks up through these
  // variables, then or later, leads into the temporary folder and not into the real user's files.
  void SetUp() override {
    mHome = mTemp / "home";
    std::filesystem::create_directories(mHome);
    mEnvironment.Set("HOME", mHome);
    mEnvironment.Set("XDG_CONFIG_HOME", mTemp / "config");
    mEnvironment.Set("XDG_DATA_HOME", mTemp / "data");
    mIndexer = std::make_unique<Indexer>("/opt/kestrun/bin/KSServerFileIndexer",
                                         std::vector<std::string>{});
    // Pins the system version so results do not depend on the machine. The bound cases below are
    // built around it: 11.2.0 is the exact edge, 11.2.1 lies just above it and 11.1.99 below.
    mIndexer->mSystemVersion = {11, 2, 0};
  }

  // A path under the temporary home folder: "" is the home folder itself.
  std::string Home(const std::string& rest) const {
    // The empty case returns the folder without a trailing slash. Describe compares a path with
    // mHome for equality to print "~", so "home/" would come out as "~/" instead.
    return rest.empty() ? mHome : mHome + "/" + rest;
  }
  // Parents are created too and existing folders are no error, so "Notes/Archive" also provides
  // "Notes".
  void MakeHomeFolders(const std::vector<std::string>& names) const {
    for (const std::string& name : names) std::filesystem::create_directories(Home(name));
  }

  // Makes a location as it would stand in stored settings, with a full path instead of "~/". The
  // bounds 0.0.0 to 99.99.99 admit the pinned system, so a test of the bounds overwrites them
  // afterwards. Nothing here checks that the folder exists; a test that needs it must create it.
  Location Definition(const std::string& id, int32_t version, const std::string& sortOrder,
                      const std::string& homeRelativePath, bool enabled) const {
    Location location;
    location.Enabled = enabled;
    location.KSDefID = id;
    location.Version = version;
    location.SortOrder = sortOrder;
    location.MinOS = {0, 0, 0};
    location.MaxOS = {99, 99, 99};
    location.Path = KsUTF8ToUTF16(Home(homeRelativePath));
    location.FileTypes = 0xFFFFFFFF;
    location.LastIndexedFileTypes = 0xFFFFFFFF;
    location.IndexInvisibleFlags = 2;
    return location;
  }
  // KSDefID stays empty, and that is what makes the location count as custom in Describe and in
  // the expectations of these tests.
  Location Custom(const std::string& homeRelativePath, bool enabled) const {
    Location location;
    location.Enabled = enabled;
    location.CustomLocationVersion = 1;
    location.Path = KsUTF8ToUTF16(Home(homeRelativePath));
    location.FileTypes = 0xFFF9FFFF;
    location.IndexInvisibleFlags = 2;
    return location;
  }

  // One line per location, "KSDefID ~/path enabled" (custom locations show "custom"), so
  // that a wrong order or a stray location shows in the failure message.
  std::vector<std::string> Describe(const Settings& settings) const {
    return Describe(settings.IndexedLocations);
  }
  // With a home of "/t/home", the path "/t/home/Notes" becomes "~/Notes". The prefix is compared
  // with its slash, so a sibling such as "/t/homePresent" is printed in full and cannot pass for a
  // folder inside the home.
  std::vector<std::string> Describe(const std::vector<Location>& locations) const {
    std::vector<std::string> lines;
    for (const Location& location : locations) {
      std::string path = KsUTF16ToUTF8(location.Path);
      if (path == mHome) {
        path = "~";
      } else if (path.rfind(mHome + "/", 0) == 0) {
        // Cutting at the home's length keeps the slash, which is why just "~" is put in front.
        path = "~" + path.substr(mHome.size());
      }
      lines.push_back((location.KSDefID.empty() ? std::string("custom") : location.KSDefID) + " " +
                      path + (location.Enabled ? " on" : " off"));
    }
    return lines;
  }

  // Creates missing parent folders first, since an output stream does not. The stream is a
  // temporary that closes at the end of the statement, so the text is in the file before the
  // caller goes on to read it.
  void WriteFile(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // A definition file's text: identifier, version, sort order, extra definition-level
  // elements and one location per home-relative path.
  static std::string DefinitionText(const std::string& id, int32_t version,
                                    const std::string& sortOrder,
                                    const std::vector<std::string>& homeRelativePaths,
                                    const std::string& extra = "") {
    // The arguments are pasted in without escaping, so they must be valid XML text, and extra must
    // be complete elements. Paths are given without "~/", which the loop adds. No paths at all
    // leaves an empty "Locations" element.
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>"
        "<KestrunFileTypeDefinition><KSDefID>" +
        id + "</KSDefID><Version>" + std::to_string(version) + "</Version><SortOrder>" + sortOrder +
        "</SortOrder>" + extra + "<Locations>";
    for (const std::string& path : homeRelativePaths) {
      text += "<Location><Path>~/" + path + "</Path></Location>";
    }
    return text + "</Locations></KestrunFileTypeDefinition></Config>\n";
  }

  // Members are destroyed in reverse order: the Indexer goes first, then the environment, and the
  // temporary folder last. Keep mTemp and mEnvironment above mIndexer so that both outlive it.
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::string mHome;
  std::unique_ptr<Indexer> mIndexer;
};

// ---- The fixture folder merged into stored settings ------------------------------------

class KSDefsFixtureMergeTest : public KSDefsTest {
 protected:
  void SetUp() override {
    // Must come first: the folders below are created under mHome, which is empty until the base
    // class has set it.
    KSDefsTest::SetUp();
    // Every location any fixture names exists, except ~/Gone: only the file's own rules
    // keep a location out.
    MakeHomeFolders({"Documents", "Notes/Archive", "Mail/Old", "Photos", "Pictures", "Present",
                     "InRange", "MinOS", "MaxOS", "Hidden", "Upper", "Readme", "NoID",
                     "NoLocations", "NoDefinition", "WrongRoot", "NotXML", "Work", "Scratch"});
    // The three definitions cover the three version outcomes. The files bring a newer notes (3
    // against 2), an older mail and the same version of photos. They stand in sort order with the
    // custom locations last, as the merge expects to find them.
    mSettings.IndexedLocations = {
        Definition("org.example.notes", 2, "10", "Notes", true),
        Definition("org.example.mail", 2, "20", "Mail", true),
        Definition("org.example.photos", 2, "30", "Photos", false),
        Custom("Work", true),
        Custom("Scratch", false),
    };
  }
  // Calls the overload for one folder, which merges that folder's files without first pruning
  // stored locations whose folders are missing.
  void MergeFixtures() { mIndexer->UpdateSettingsKSDefs(mSettings, kFixtures + "/merge"); }
  const Location& At(size_t index) const { return mSettings.IndexedLocations.at(index); }

  Settings mSettings;
};

TEST_F(KSDefsFixtureMergeTest, GivesTheExpectedLocationsInSortOrderBeforeCustomOnes) {
  MergeFixtures();
  // Left out: the lower mail version, MinOS above and MaxOS below the system, the missing
  // ~/Gone, ".ksdef", "upper.KSDEF", "readme.txt", the files without identifier, without
  // "Locations", without definition, with another root and not XML.
  const std::vector<std::string> expected = {
      "com.apple.home ~ off",
      "com.apple.documents ~/Documents off",
      "org.example.notes ~/Notes on",
      "org.example.notes ~/Notes/Archive on",
      "org.example.mail ~/Mail on",
      "org.example.photos ~/Photos off",
      "org.example.photos ~/Pictures off",
      "org.example.partial ~/Present off",
      "org.example.inrange ~/InRange off",
      "custom ~/Work on",
      "custom ~/Scratch off",
  };
  // Both notes lines are on because the replaced version 2 location was on. Mail keeps its stored
  // state, and locations that are new to the list and have no enabled predecessor come in off.
  EXPECT_EQ(Describe(mSettings), expected);
}

TEST_F(KSDefsFixtureMergeTest, ReadsEachDefinitionLocationsOwnFields) {
  MergeFixtures();
  // The positions used below come from the order checked in the test above. The size is asserted
  // first so that a missing or stray location stops the test here instead of comparing the wrong
  // entries.
  ASSERT_EQ(mSettings.IndexedLocations.size(), 11u);
  const Location& notes = At(2);
  const Location& archive = At(3);
  // These values belong to the definition as a whole, so both of its locations must carry them.
  // The location fields after the loop must differ between the two.
  for (const Location* location : {&notes, &archive}) {
    SCOPED_TRACE(KsUTF16ToUTF8(location->Path));
    EXPECT_EQ(location->Version, 3);
    EXPECT_EQ(location->SortOrder, "10");
    EXPECT_EQ(location->IconPath, u"/icons/notes.png");  // "Icon" wins over IconPath
    // Asserted, not expected, so that the test ends before a null node is handed to
    // GetElementName.
    ASSERT_NE(location->Languages.GetNode(false), nullptr);
    EXPECT_EQ(XMLHelper::GetElementName(location->Languages.GetNode(false)), "Languages");
    EXPECT_TRUE(location->IgnoredFolders.empty());
  }
  EXPECT_EQ(notes.OnlyIndexFilePatterns, (std::vector<std::u16string>{u"*.note", u"*.txt"}));
  EXPECT_TRUE(notes.OnlyIndexInsideFolderPatterns.empty());
  EXPECT_EQ(notes.FileTypes, 31u);
  // The mask read for a location must go into both fields: 31 in each here, and all bits set in
  // each for the archive location.
  EXPECT_EQ(notes.LastIndexedFileTypes, 31u);
  EXPECT_EQ(notes.IndexInvisibleFlags, 31);  // IndexInvisibleFiles true
  EXPECT_FALSE(notes.OnlyIndexFilenameWhenIndexingContent);

  // The second location shares none of the first one's location fields.
  EXPECT_EQ(archive.OnlyIndexInsideFolderPatterns, (std::vector<std::u16string>{u"20*"}));
  EXPECT_TRUE(archive.OnlyIndexFilePatterns.empty());
  EXPECT_EQ(archive.FileTypes, 0xFFFFFFFFu);
  EXPECT_EQ(archive.LastIndexedFileTypes, 0xFFFFFFFFu);
  EXPECT_EQ(archive.IndexInvisibleFlags, 7);
  EXPECT_TRUE(archive.OnlyIndexFilenameWhenIndexingContent);

  // The pinned 11.2.0 lies between 11.0.0 and 11.99.99, which is why this location survived the
  // merge.
  const Location& inRange = At(8);
  EXPECT_EQ(inRange.MinOS, (OSVersion{11, 0, 0}));
  EXPECT_EQ(inRange.MaxOS, (OSVersion{11, 99, 99}));
  EXPECT_EQ(inRange.IndexInvisibleFlags, 2);  // neither invisible element
}

// With equal versions nothing is removed, and the file's Photos location is then dropped because
// its signature is already stored. The stored entry gains just the language tree it lacked.
TEST_F(KSDefsFixtureMergeTest, SameVersionKeepsStoredChoiceAndLendsItsLanguages) {
  MergeFixtures();
  ASSERT_EQ(mSettings.IndexedLocations.size(), 11u);
  const Location& storedPhotos = At(5);
  EXPECT_EQ(KsUTF16ToUTF8(storedPhotos.Path), Home("Photos"));
  EXPECT_FALSE(storedPhotos.Enabled);
  EXPECT_TRUE(storedPhotos.IconPath.empty());  // the stored location is not replaced
  ASSERT_NE(storedPhotos.Languages.GetNode(false), nullptr);
  EXPECT_NE(XMLHelper::GetElement(storedPhotos.Languages.GetNode(false), "Language"), nullptr);
  // Pictures is new and comes from the same definition, so its icon shows that the file does
  // supply one. That gives the empty icon on the stored Photos its meaning: the entry was kept,
  // not replaced.
  EXPECT_EQ(At(6).IconPath, u"/icons/photos.png");
}

// The second pass meets its own result: notes is now stored as version 3, equal to the file, so
// nothing is replaced, and signatures already in the list are not added again.
TEST_F(KSDefsFixtureMergeTest, SecondMergeChangesNothing) {
  MergeFixtures();
  const std::vector<std::string> once = Describe(mSettings);
  MergeFixtures();
  EXPECT_EQ(Describe(mSettings), once);
}

TEST_F(KSDefsFixtureMergeTest, SnapshotCycleLeavesOnlyEnabledDefinitionsAndAllCustomOnes) {
  // What preparing a settings snapshot does to the live settings.
  MergeFixtures();
  // Duplicates go before disabled entries, and the order matters. For a disabled entry followed by
  // an enabled duplicate, the first one decides and both disappear; in the other order the enabled
  // duplicate would survive.
  Indexer::CleanupDuplicateKSDefs(mSettings);
  Indexer::RemoveDisabledKSDefs(mSettings);
  const std::vector<std::string> expected = {
      "org.example.notes ~/Notes on", "org.example.notes ~/Notes/Archive on",
      "org.example.mail ~/Mail on",   "custom ~/Work on",
      "custom ~/Scratch off",
  };
  EXPECT_EQ(Describe(mSettings), expected);
}

// ---- Version replacement ------------------------------------------------------------------

TEST_F(KSDefsTest, HigherVersionReplacesStoredLocationsAndCarriesEnabled) {
  // The new locations are on if at least one removed location was on, or if the file itself says
  // so. Stored states {off, on} therefore turn on both New0 and New1, although they do not match
  // the old locations one to one.
  struct Case {
    const char* name;
    std::vector<bool> storedEnabled;  // one stored v1 location per entry
    const char* definitionEnabled;    // extra element of the v2 file, "" for none
    bool expectEnabled;
  };
  const Case cases[] = {
      {"one of two stored enabled", {false, true}, "", true},
      {"none stored enabled", {false, false}, "", false},
      {"none stored enabled, file enables", {false}, "<Enabled>true</Enabled>", true},
  };
  MakeHomeFolders({"Old0", "Old1", "New0", "New1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    for (size_t i = 0; i < c.storedEnabled.size(); ++i) {
      settings.IndexedLocations.push_back(
          Definition("org.example.app", 1, "10", "Old" + std::to_string(i), c.storedEnabled[i]));
    }
    // No "Work" folder is created. The custom location must stay all the same, behind the
    // definitions.
    settings.IndexedLocations.push_back(Custom("Work", true));
    // The pointer difference gives the case's index, so the folders are "defs-0", "defs-1" and
    // "defs-2". It works because c is a reference into the array; with a copy the subtraction
    // would be meaningless.
    const std::string folder = mTemp / ("defs-" + std::to_string(&c - cases));
    WriteFile(folder + "/app.ksdef",
              DefinitionText("org.example.app", 2, "10", {"New0", "New1"}, c.definitionEnabled));
    mIndexer->UpdateSettingsKSDefs(settings, folder);
    const std::string state = c.expectEnabled ? " on" : " off";
    EXPECT_EQ(Describe(settings),
              (std::vector<std::string>{"org.example.app ~/New0" + state,
                                        "org.example.app ~/New1" + state, "custom ~/Work on"}));
  }
}

TEST_F(KSDefsTest, RemoveOlderVersionOfKSDefs) {
  // The call must remove locations that have the given identifier and a lower version, return
  // whether it removed one, and report through removedEnabled whether a removed one was on. For
  // identifier a at version 2, A1a and A1b go and A1a makes the flag true, while A2 (equal) and A3
  // (newer) stay.
  struct Case {
    const char* name;
    std::string givenID;
    int32_t givenVersion;
    bool expectRemoved;
    bool expectRemovedEnabled;
    std::vector<std::string> expectLeft;
  };
  const Case cases[] = {
      {"older ones go, one enabled",
       "org.example.a",
       2,
       true,
       true,
       {"org.example.a ~/A2 off", "org.example.a ~/A3 off", "org.example.b ~/B1 on",
        "custom ~/Work off"}},
      {"nothing older",
       "org.example.a",
       1,
       false,
       false,
       {"org.example.a ~/A1a on", "org.example.a ~/A1b off", "org.example.a ~/A2 off",
        "org.example.a ~/A3 off", "org.example.b ~/B1 on", "custom ~/Work off"}},
      {"only disabled older",
       "org.example.b",
       1,
       false,
       false,
       {"org.example.a ~/A1a on", "org.example.a ~/A1b off", "org.example.a ~/A2 off",
        "org.example.a ~/A3 off", "org.example.b ~/B1 on", "custom ~/Work off"}},
      {"other identifier untouched",
       "org.example.c",
       9,
       false,
       false,
       {"org.example.a ~/A1a on", "org.example.a ~/A1b off", "org.example.a ~/A2 off",
        "org.example.a ~/A3 off", "org.example.b ~/B1 on", "custom ~/Work off"}},
      {"empty identifier never matches custom locations",
       "",
       9,
       false,
       false,
       {"org.example.a ~/A1a on", "org.example.a ~/A1b off", "org.example.a ~/A2 off",
        "org.example.a ~/A3 off", "org.example.b ~/B1 on", "custom ~/Work off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.IndexedLocations = {
        Definition("org.example.a", 1, "", "A1a", true),
        Definition("org.example.a", 1, "", "A1b", false),
        Definition("org.example.a", 2, "", "A2", false),
        Definition("org.example.a", 3, "", "A3", false),
        Definition("org.example.b", 1, "", "B1", true),
        Custom("Work", false),
    };
    // The given location is never part of the list. With an empty identifier it equals the custom
    // location's empty KSDefID, so a plain string comparison would treat Work as an older version;
    // the last case demands that it stays.
    Location given = Definition(c.givenID, c.givenVersion, "", "Given", false);
    bool removedEnabled = !c.expectRemovedEnabled;  // must be set either way
    EXPECT_EQ(Indexer::RemoveOlderVersionOfKSDefs(settings, given, removedEnabled),
              c.expectRemoved);
    EXPECT_EQ(removedEnabled, c.expectRemovedEnabled);
    EXPECT_EQ(Describe(settings), c.expectLeft);
  }
}

// All three locations have version 2, so nothing is removed and just the lending of languages is
// left to see. The child elements "Own" and "Offered" mark which tree a location ends up with.
TEST_F(KSDefsTest, RemoveOlderVersionOfKSDefsLendsLanguagesOnlyWhereMissing) {
  Settings settings;
  settings.IndexedLocations = {Definition("org.example.a", 2, "", "A", false),
                               Definition("org.example.a", 2, "", "B", false)};
  mxml_node_t* own = XMLHelper::AddElement(nullptr, "Languages");
  XMLHelper::AddString(own, "Own", "yes");
  settings.IndexedLocations[1].Languages.SetNode(own, false);

  Location given = Definition("org.example.a", 2, "", "Given", false);
  mxml_node_t* offered = XMLHelper::AddElement(nullptr, "Languages");
  XMLHelper::AddString(offered, "Offered", "yes");
  given.Languages.SetNode(offered, false);

  // Starts as true so that the check below proves the call resets it even when it removes nothing.
  bool removedEnabled = true;
  EXPECT_FALSE(Indexer::RemoveOlderVersionOfKSDefs(settings, given, removedEnabled));
  EXPECT_FALSE(removedEnabled);
  ASSERT_NE(settings.IndexedLocations[0].Languages.GetNode(false), nullptr);
  EXPECT_NE(XMLHelper::GetElement(settings.IndexedLocations[0].Languages.GetNode(false), "Offered"),
            nullptr);
  EXPECT_NE(XMLHelper::GetElement(settings.IndexedLocations[1].Languages.GetNode(false), "Own"),
            nullptr);
  EXPECT_EQ(XMLHelper::GetElement(settings.IndexedLocations[1].Languages.GetNode(false), "Offered"),
            nullptr);
  // A copy: the given location keeps its own tree.
  EXPECT_NE(settings.IndexedLocations[0].Languages.GetNode(false), given.Languages.GetNode(false));
}

// ---- Adding one location ---------------------------------------------------------------------

TEST_F(KSDefsTest, AddKSDefIfNewAndValidChecksPathSystemAndKnownSignatures) {
  // Known has to exist on disk: its case is then refused for its signature and not for a missing
  // folder.
  MakeHomeFolders({"Present", "Known"});
  WriteFile(Home("AFile"), "not a folder");
  // What "~Present" would name if any "~" prefix were taken for the home folder.
  std::filesystem::create_directories(mHome + "Present");
  struct Case {
    const char* name;
    std::string path;  // as the definition gives it
    OSVersion minOS;
    OSVersion maxOS;
    std::string expectPath;  // "" when nothing is to be added
  };
  // Bounds are inclusive, so 11.2.0 passes as either one. A major number of 0 switches a bound
  // off: compared plainly, a MaxOS of 0.0.0 would shut out every real system. The path "." does
  // name an existing folder, so its refusal shows that relative paths are rejected as such.
  const Case cases[] = {
      {"home-relative", "~/Present", {0, 0, 0}, {99, 99, 99}, Home("Present")},
      {"home itself", "~", {0, 0, 0}, {99, 99, 99}, Home("")},
      {"full path", Home("Present"), {0, 0, 0}, {99, 99, 99}, Home("Present")},
      {"missing folder", "~/Missing", {0, 0, 0}, {99, 99, 99}, ""},
      {"a file", "~/AFile", {0, 0, 0}, {99, 99, 99}, ""},
      {"relative path that is a folder here", ".", {0, 0, 0}, {99, 99, 99}, ""},
      {"tilde-name is no home path", "~Present", {0, 0, 0}, {99, 99, 99}, ""},
      {"empty path", "", {0, 0, 0}, {99, 99, 99}, ""},
      {"system below MinOS", "~/Present", {11, 2, 1}, {99, 99, 99}, ""},
      {"system at MinOS", "~/Present", {11, 2, 0}, {99, 99, 99}, Home("Present")},
      {"MinOS major 0 sets no bound", "~/Present", {0, 99, 99}, {99, 99, 99}, Home("Present")},
      {"system above MaxOS", "~/Present", {0, 0, 0}, {10, 15, 99}, ""},
      {"system at MaxOS", "~/Present", {0, 0, 0}, {11, 2, 0}, Home("Present")},
      {"MaxOS major 0 sets no bound", "~/Present", {0, 0, 0}, {0, 0, 0}, Home("Present")},
      {"signature already known", "~/Known", {0, 0, 0}, {99, 99, 99}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    // Stored with its full path, while the case offers "~/Known". The two match only if the home
    // prefix is expanded before signatures are compared. The stored entry is off and the offered
    // one on, so an overwritten choice would show.
    settings.IndexedLocations = {Definition("org.example.a", 1, "", "Known", false)};
    Location location = Definition("org.example.a", 1, "", "", true);
    // Set after construction because Definition would put the home folder in front, and the case
    // needs its text exactly as a file would give it.
    location.Path = KsUTF8ToUTF16(c.path);
    location.MinOS = c.minOS;
    location.MaxOS = c.maxOS;
    mIndexer->AddKSDefIfNewAndValid(settings, location);
    if (c.expectPath.empty()) {
      // A failed assertion leaves the whole test, not just this case, which also keeps the index 1
      // in the other branch within range.
      ASSERT_EQ(settings.IndexedLocations.size(), 1u);
    } else {
      ASSERT_EQ(settings.IndexedLocations.size(), 2u);
      EXPECT_EQ(KsUTF16ToUTF8(settings.IndexedLocations[1].Path), c.expectPath);
      EXPECT_TRUE(settings.IndexedLocations[1].Enabled);
    }
    EXPECT_FALSE(settings.IndexedLocations[0].Enabled);  // a known location keeps its choice
  }
}

// The new location goes before the first entry that is custom or has a greater sort string, and at
// the end if there is none. Equal strings do not count as greater, so later additions follow
// earlier ones.
TEST_F(KSDefsTest, AddKSDefIfNewAndValidInsertsBySortStringBeforeCustomLocations) {
  MakeHomeFolders({"Existing", "New"});
  struct Entry {
    std::string id;  // "" for a custom location
    std::string sortOrder;
  };
  struct Case {
    const char* name;
    std::vector<Entry> existing;
    Entry added;
    size_t expectIndex;
  };
  // The "05" case lands ahead of "10" although com.apple.c would come after a.b.x by identifier.
  // In the "99" case, the digit 9 compares lower than a letter, so an entry with an empty sort
  // order falls behind it.
  const Case cases[] = {
      {"between groups, before custom",
       {{"a.b.x", "10"}, {"a.b.z", "30"}, {"", ""}},
       {"a.b.y", "20"},
       1},
      {"only custom locations", {{"", ""}, {"", ""}}, {"a.b.y", "20"}, 0},
      {"no custom location: last", {{"a.b.x", "10"}}, {"a.b.y", "20"}, 1},
      {"after an equal sort string", {{"a.b.y", "20"}, {"", ""}}, {"a.b.y", "20"}, 1},
      {"system definitions by sort order ahead of groups",
       {{"a.b.x", "10"}, {"", ""}},
       {"com.apple.c", "05"},
       0},
      {"digits sort before letters", {{"a.b.x", ""}, {"", ""}}, {"a.b.y", "99"}, 0},
      {"before a custom location in the middle",
       {{"a.b.x", "10"}, {"", ""}, {"a.b.z", "30"}},
       {"a.b.y", "20"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    // Entries are appended just as listed, without sorting, which is how one case gets a custom
    // location between two definitions.
    for (const Entry& entry : c.existing) {
      settings.IndexedLocations.push_back(
          entry.id.empty() ? Custom("Existing", true)
                           : Definition(entry.id, 1, entry.sortOrder, "Existing", true));
    }
    mIndexer->AddKSDefIfNewAndValid(settings,
                                    Definition(c.added.id, 1, c.added.sortOrder, "New", false));
    ASSERT_EQ(settings.IndexedLocations.size(), c.existing.size() + 1);
    const Location& added = settings.IndexedLocations[c.expectIndex];
    EXPECT_EQ(added.KSDefID, c.added.id);
    // The path identifies the new entry where the identifier cannot: in the equal-sort case both
    // entries are a.b.y, and just the new one lies in "New".
    EXPECT_EQ(KsUTF16ToUTF8(added.Path), Home("New"));
  }
}

// ---- Pruning, duplicates, disabled definitions ------------------------------------------------

TEST_F(KSDefsTest, RemoveKSDefsForInexistantLocations) {
  MakeHomeFolders({"Here"});
  WriteFile(Home("AFile"), "not a folder");
  struct Row {
    const char* label;  // also the KSDefID's last part; "custom" rows are custom locations
    std::string path;
    OSVersion minOS;
    OSVersion maxOS;
    bool expectKept;
  };
  // All rows go into one list and are pruned in one call. Neighbours such as missing, file and
  // belowmin must all go, so a loop that skips the entry after a removal would fail. The custom
  // row has a missing folder and bounds no system can meet, yet it has to stay.
  const Row rows[] = {
      {"kept", "Here", {0, 0, 0}, {99, 99, 99}, true},
      {"missing", "Missing", {0, 0, 0}, {99, 99, 99}, false},
      {"file", "AFile", {0, 0, 0}, {99, 99, 99}, false},
      {"belowmin", "Here", {11, 2, 1}, {99, 99, 99}, false},
      {"atmin", "Here", {11, 2, 0}, {99, 99, 99}, true},
      {"abovemax", "Here", {0, 0, 0}, {11, 1, 99}, false},
      {"atmax", "Here", {0, 0, 0}, {11, 2, 0}, true},
      {"nomax", "Here", {0, 0, 0}, {0, 0, 0}, true},
      {"custom", "Missing", {12, 0, 0}, {10, 0, 0}, true},
  };
  Settings settings;
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    const bool custom = std::string(row.label) == "custom";
    Location location =
        custom ? Custom(row.path, true)
               : Definition(std::string("org.example.") + row.label, 1, "", row.path, true);
    location.MinOS = row.minOS;
    location.MaxOS = row.maxOS;
    settings.IndexedLocations.push_back(location);
    // The expected line is made from the location before pruning, so the check covers the order of
    // the kept entries as well as their presence.
    if (row.expectKept) expected.push_back(Describe(std::vector<Location>{location}).front());
  }
  Location emptyPath = Definition("org.example.emptypath", 1, "", "", true);
  // Definition turns an empty relative path into the home folder, which exists, so the path has to
  // be cleared by hand. No line is expected for it: the pruning must remove it, here as the last
  // entry of the list.
  emptyPath.Path.clear();
  settings.IndexedLocations.push_back(emptyPath);

  mIndexer->RemoveKSDefsForInexistantLocations(settings);
  EXPECT_EQ(Describe(settings), expected);
}

// Eight entries become five. The second plain A, the version 2 A and the second P go, so neither
// version nor enabled state is part of a signature, while the file patterns are.
TEST_F(KSDefsTest, CleanupDuplicateKSDefsKeepsTheFirstOfEachSignature) {
  Settings settings;
  Location patterned = Definition("org.example.a", 1, "", "A", false);
  patterned.OnlyIndexFilePatterns = {u"*.x"};  // same path, another signature
  settings.IndexedLocations = {
      Definition("org.example.a", 1, "", "A", true),
      Definition("org.example.b", 1, "", "B", false),
      Definition("org.example.a", 1, "", "A", false),
      patterned,
      Custom("P", true),
      Definition("org.example.c", 1, "", "C", true),
      Definition("org.example.a", 2, "", "A", false),
      Custom("P", false),
  };
  Indexer::CleanupDuplicateKSDefs(settings);
  EXPECT_EQ(
      Describe(settings),
      (std::vector<std::string>{"org.example.a ~/A on", "org.example.b ~/B off",
                                "org.example.a ~/A off", "custom ~/P on", "org.example.c ~/C on"}));
  ASSERT_EQ(settings.IndexedLocations.size(), 5u);
  // Describe prints "~/A off" for the patterned entry and for the removed plain ones alike, so the
  // patterns are compared to prove that the right one was kept.
  EXPECT_EQ(settings.IndexedLocations[2].OnlyIndexFilePatterns, patterned.OnlyIndexFilePatterns);
}

TEST_F(KSDefsTest, RemoveDisabledKSDefsKeepsCustomLocationsEnabledOrNot) {
  Settings settings;
  settings.IndexedLocations = {
      Definition("org.example.a", 1, "", "A", true),
      Definition("org.example.b", 1, "", "B", false),
      Custom("P", false),
      Custom("Q", true),
      Definition("org.example.c", 1, "", "C", false),
  };
  // Being off removes b and c, which have identifiers, but not P, which is custom. The order of
  // the rest is unchanged.
  Indexer::RemoveDisabledKSDefs(settings);
  EXPECT_EQ(Describe(settings),
            (std::vector<std::string>{"org.example.a ~/A on", "custom ~/P off", "custom ~/Q on"}));
}

// ---- Folders -----------------------------------------------------------------------------------

TEST_F(KSDefsTest, KSDefFoldersBesideTheProgramThenTheMachineFolders) {
  // The folder is formed as text: the program's name is cut off and "/../Resources/KSDefs"
  // appended, with ".." left unresolved. For a program directly in the root the part before it is
  // empty, hence "/../Resources/KSDefs". None of these folders needs to exist for the list to name
  // them.
  struct Case {
    const char* programPath;
    std::string expectFirst;
  };
  const Case cases[] = {
      {"/opt/kestrun/bin/KSServerFileIndexer", "/opt/kestrun/bin/../Resources/KSDefs"},
      {"/KSServerFileIndexer", "/../Resources/KSDefs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.programPath);
    Indexer indexer(c.programPath, {});
    EXPECT_EQ(indexer.KSDefFolders(),
              (std::vector<std::string>{c.expectFirst, "/usr/local/share/Kestrun",
                                        "/usr/share/Kestrun"}));
  }
}

TEST_F(KSDefsTest, AllFoldersMergePrunesThenTakesTheProgramsDefinitionsFirst) {
  // V1 exists on purpose, so that only the version rule can keep the older definition's location
  // out.
  MakeHomeFolders({"V1", "V2", "Work"});
  const std::string app = mTemp / "app";
  // The definition path runs through "bin/..", and the system resolves that only if "bin" exists.
  // Without this folder the program's definitions would not be found.
  std::filesystem::create_directories(app + "/bin");  // the program's own folder
  WriteFile(app + "/Resources/KSDefs/app.ksdef",
            DefinitionText("org.example.app", 2, "10", {"V2"}));
  const std::string shared = mTemp / "shared";
  WriteFile(shared + "/app.ksdef", DefinitionText("org.example.app", 1, "10", {"V1"}));

  Indexer indexer((app + "/bin/KSServerFileIndexer").c_str(), {});
  // This Indexer is not the fixture's, so its system version has to be pinned again.
  indexer.mSystemVersion = {11, 2, 0};
  ASSERT_EQ(indexer.KSDefFolders().front(), app + "/bin/../Resources/KSDefs");

  Settings settings;
  // The definition is on but has no folder, so pruning must drop it. AlsoGone has no folder either
  // and stays because it is custom.
  settings.IndexedLocations = {Definition("org.example.gone", 1, "", "Gone", true),
                               Custom("Work", true), Custom("AlsoGone", true)};
  indexer.UpdateSettingsKSDefs(settings);
  const std::vector<std::string> expected = {"org.example.app ~/V2 off", "custom ~/Work on",
                                             "custom ~/AlsoGone on"};
  EXPECT_EQ(Describe(settings), expected);

  // A later folder's older version of the same definition changes nothing.
  indexer.UpdateSettingsKSDefs(settings, shared);
  EXPECT_EQ(Describe(settings), expected);
}

// The files are written as b, c, a, so a result of A, B, C cannot come from creation order. Equal
// sort strings keep the order of insertion, which makes the order of reading visible in the list.
TEST_F(KSDefsTest, FolderPassTakesEntriesInNameOrderAndOnlyRegularFiles) {
  MakeHomeFolders({"A", "B", "C", "Sub"});
  const std::string folder = mTemp / "defs";
  // Same definition, version and sort string: only the entry order decides.
  WriteFile(folder + "/b.ksdef", DefinitionText("org.example.same", 1, "10", {"B"}));
  WriteFile(folder + "/c.ksdef", DefinitionText("org.example.same", 1, "10", {"C"}));
  WriteFile(folder + "/a.ksdef", DefinitionText("org.example.same", 1, "10", {"A"}));
  // Neither a pipe (reading it would block) nor a folder is a definition file.
  ASSERT_EQ(::mkfifo((folder + "/pipe.ksdef").c_str(), 0644), 0);
  // WriteFile creates "sub.ksdef" as a folder. The valid definition inside it, for an existing
  // home folder, would show up if the pass descended into folders.
  WriteFile(folder + "/sub.ksdef/inner.ksdef", DefinitionText("org.example.sub", 1, "10", {"Sub"}));

  Settings settings;
  mIndexer->UpdateSettingsKSDefs(settings, folder);
  EXPECT_EQ(Describe(settings),
            (std::vector<std::string>{"org.example.same ~/A off", "org.example.same ~/B off",
                                      "org.example.same ~/C off"}));
}

TEST_F(KSDefsTest, FolderPassOnMissingFolderOrFileChangesNothing) {
  Settings settings;
  // Has no folder on disk, so its survival also shows that the pass over one folder does not
  // prune.
  settings.IndexedLocations = {Definition("org.example.gone", 1, "", "Gone", true)};
  WriteFile(mTemp / "plain", DefinitionText("org.example.x", 1, "", {"X"}));
  mIndexer->UpdateSettingsKSDefs(settings, mTemp / "missing");
  // The path names a file, not a folder. It must be ignored and not read as a definition, even
  // though it holds the text of one.
  mIndexer->UpdateSettingsKSDefs(settings, mTemp / "plain");
  EXPECT_EQ(Describe(settings), (std::vector<std::string>{"org.example.gone ~/Gone on"}));
}

}  // namespace
