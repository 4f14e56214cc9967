// The "Location" element, string lists, version texts, signatures and sort strings.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "indexer/IndexSettingsXML.h"
#include "indexer/Indexer.h"
#include "runtime/TextConversion.h"
#include "server/indexer/settings/SettingsTestSupport.h"
#include "xml/XMLHelper.h"

namespace {

using settings_test::ChildNames;
using settings_test::ChildText;
using settings_test::ExpectSameLocation;
using settings_test::SettingsEnvironment;
namespace X = XMLHelper;

using Location = IndexedLocation;
using Version = OSVersion;

// Joins the three parts as decimal numbers, so that a failed comparison shows readable text such
// as 10.15.0 against 10.15.99.
std::string VersionString(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// The texts of every child element of parent, whatever its name.
std::vector<std::u16string> ItemTexts(mxml_node_t* parent) {
  std::vector<std::u16string> texts;
  for (mxml_node_t* child = X::GetFirstChildElement(parent); child;
       child = X::GetNextSiblingElement(child)) {
    // Children with other names are passed over. When the writing test below hands in the whole
    // Node, this leaves out Before, List and Empty and gives just the texts of its Loose children,
    // a and b.
    if (X::GetElementName(child) != "Item" && X::GetElementName(child) != "Loose") continue;
    std::u16string text;
    // With a null name the text of child itself is read. A failed read is reported but still adds
    // an empty string, so the positions of the later texts stay comparable with the expected list.
    EXPECT_TRUE(X::GetString16(child, nullptr, text));
    texts.push_back(text);
  }
  return texts;
}

// Reads <Location>body</Location> into a default location.
Location ReadLocation(const std::string& body) {
  // The tree is gone once this function returns, so what the location holds must not point into
  // it. KeepsItsOwnCopyOfLanguages below checks that for the one field that is itself a tree.
  XMLTree tree(X::LoadString("<Location>" + body + "</Location>"));
  Location location;
  IndexSettingsXML::ReadLocationFromNode(tree.get(), location);
  return location;
}

// A definition location with every field set to something other than its default.
Location DefinitionLocation() {
  Location location;
  location.Enabled = true;
  location.SortOrder = "05";
  // A non-empty identifier is what makes this a definition location: reading it back leaves its
  // file types and its custom version alone, whereas a location without one goes through the
  // migration.
  location.KSDefID = "com.example.mail";
  location.Version = 7;
  // Zero is left out when writing and comes back as zero because the identifier is set, so the
  // round trip holds for this field too.
  location.CustomLocationVersion = 0;
  location.MinOS = {10, 15, 0};
  location.MaxOS = {14, 99, 99};
  XMLTree languages(
      X::LoadString("<Languages><Language>en</Language><Language>fr</Language>"
                    "</Languages>"));
  // The local tree ends with this function while the location goes on to the caller, so the
  // location needs a copy of its own.
  location.Languages.SetNode(languages.get(), true);
  location.IconPath = u"/Library/Icons/mail.icns";
  location.Path = u"/Users/x/Library/Mail";
  location.OnlyIndexInsideFolderPatterns = {u"*.mbox", u"Messages"};
  location.OnlyIndexFilePatterns = {u"*.emlx"};
  location.IgnoredFolders = {u"/Users/x/Library/Mail/Trash"};
  location.FileTypes = 0x12345;
  // Differs from FileTypes on purpose: a missing LastIndexedFileTypes is read as a copy of the
  // file types, so equal values would hide a lost element.
  location.LastIndexedFileTypes = 0x345;
  // 6 also has a bit besides 2, so the older boolean is written as true. Read from that boolean
  // alone the flags would come back as 31, which tells the two sources apart.
  location.IndexInvisibleFlags = 6;
  location.OnlyIndexFilenameWhenIndexingContent = true;
  return location;
}

// A location without an identifier, holding the same version, masks and flags that reading an
// empty element produces. Version 1 marks it as current, so reading it back does not migrate it.
Location CustomLocation(const std::u16string& path) {
  Location location;
  location.Enabled = true;
  location.CustomLocationVersion = 1;
  location.Path = path;
  // All 32 bits except bits 17 and 18: 0xFFFFFFFF without 0x60000. These are the two bits that the
  // migration of older custom locations clears.
  location.FileTypes = 0xFFF9FFFF;
  location.LastIndexedFileTypes = 0xFFF9FFFF;
  location.IndexInvisibleFlags = 2;
  return location;
}

// ---- ParseVersion ---------------------------------------------------------------------

TEST(SettingsParseVersion, SplitsAtTheFirstTwoDotsFromItsStartValues) {
  // Parts that are missing keep the start value, 99 for a maximum and 0 otherwise, while parts
  // that are there are read by their leading digits. So "x.y" as a maximum gives 0 and 0 for the
  // two parts without digits and 99 for the missing patch, and an entirely empty text gives
  // 99.99.99. "6.1.0-18-amd64" has "0-18-amd64" as its third part, which reads as 0.
  struct Case {
    const char* text;
    bool maximum;
    Version expected;
  } cases[] = {
      {"10.15", true, {10, 15, 99}},
      {"10.15", false, {10, 15, 0}},
      {"11", true, {11, 99, 99}},
      {"11", false, {11, 0, 0}},
      {"", true, {99, 99, 99}},
      {"", false, {0, 0, 0}},
      {"1.2.3", true, {1, 2, 3}},
      {"1.2.3", false, {1, 2, 3}},
      {"6.1.0-18-amd64", false, {6, 1, 0}},  // a kernel release: leading digits only
      {"10.15.7.1", false, {10, 15, 7}},     // the rest after the second dot is the patch
      {"10..4", true, {10, 0, 4}},           // an empty part has no digits: 0
      {"x.y", true, {0, 0, 99}},
      {"256.300.1000", false, {255, 255, 255}},  // too large for a byte: the largest byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" maximum " + (c.maximum ? "true" : "false"));
    Version version{42, 42, 42};  // a previous value never shows through
    IndexSettingsXML::ParseVersion(c.text, c.maximum, version);
    EXPECT_EQ(VersionString(version), VersionString(c.expected));
  }
}

// ---- Writing a Location ---------------------------------------------------------------

TEST(SettingsWriteLocation, WritesItsChildrenInOrder) {
  Location location = DefinitionLocation();
  // A zero version would be left out; with 1 the element has every child the writer can produce,
  // so the list below fixes the complete order.
  location.CustomLocationVersion = 1;
  XMLTree element(X::AddElement(nullptr, "Location"));
  IndexSettingsXML::WriteLocationToNode(element.get(), location, false);
  // Names are compared as a sequence, so a moved element fails as much as a missing one.
  // IndexInvisibleFiles has no field of its own: the writer derives it from the flags next to it.
  EXPECT_EQ(
      ChildNames(element.get()),
      (std::vector<std::string>{
          "Enabled", "SortOrder", "KSDefID", "Version", "MinOS", "MaxOS", "Languages", "IconPath",
          "Path", "OnlyIndexInsideFolderPatterns", "OnlyIndexFilePatterns", "IgnoredFolders",
          "FileTypes", "LastIndexedFileTypes", "IndexInvisibleFlags", "IndexInvisibleFiles",
          "OnlyIndexFilenameWhenIndexingContent", "CustomLocationVersion"}));
  // All three parts are written. A shorter text would be filled up again on reading, with 0 for
  // the lower bound and 99 for the upper one.
  EXPECT_EQ(ChildText(element.get(), "MinOS"), "10.15.0");
  EXPECT_EQ(ChildText(element.get(), "MaxOS"), "14.99.99");
  // Each list has its own item name, Pattern or Path, and reading takes just the items with the
  // name it asks for. A changed item name would therefore read as an empty list.
  EXPECT_EQ(ChildNames(X::GetElement(element.get(), "OnlyIndexInsideFolderPatterns")),
            (std::vector<std::string>{"Pattern", "Pattern"}));
  EXPECT_EQ(ChildNames(X::GetElement(element.get(), "IgnoredFolders")),
            (std::vector<std::string>{"Path"}));
  EXPECT_EQ(ChildNames(X::GetElement(element.get(), "Languages")),
            (std::vector<std::string>{"Language", "Language"}));
}

// A missing version has a meaning on reading: a location without an identifier and without a
// version counts as unversioned and is migrated. System bounds, in contrast, are written even when
// they are zero.
TEST(SettingsWriteLocation, LeavesOutAnAbsentLanguagesTreeAndAZeroCustomVersion) {
  Location location = CustomLocation(u"/Volumes/Data");
  location.CustomLocationVersion = 0;
  XMLTree element(X::AddElement(nullptr, "Location"));
  IndexSettingsXML::WriteLocationToNode(element.get(), location, false);
  EXPECT_EQ(X::GetElement(element.get(), "Languages"), nullptr);
  EXPECT_EQ(X::GetElement(element.get(), "CustomLocationVersion"), nullptr);
  EXPECT_EQ(ChildText(element.get(), "MinOS"), "0.0.0");
}

// The boolean is true when a bit remains after 2 is taken away: 6 leaves 4 and 31 leaves 29, while
// 2 and 0 leave nothing. Negative flags count as well, since the sign bit is one of the remaining
// bits, and the flags themselves are written as signed decimal numbers.
TEST(SettingsWriteLocation, IndexInvisibleFilesIsTrueForAnyFlagBesidesTwo) {
  struct Case {
    int32_t flags;
    const char* expected;
  } cases[] = {{2, "false"}, {0, "false"}, {31, "true"},       {1, "true"},
               {6, "true"},  {-1, "true"}, {INT32_MIN, "true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Location location = CustomLocation(u"/Volumes/Data");
    location.IndexInvisibleFlags = c.flags;
    XMLTree element(X::AddElement(nullptr, "Location"));
    IndexSettingsXML::WriteLocationToNode(element.get(), location, false);
    EXPECT_EQ(ChildText(element.get(), "IndexInvisibleFiles"), c.expected);
    EXPECT_EQ(ChildText(element.get(), "IndexInvisibleFlags"), std::to_string(c.flags));
  }
}

// ---- The home folder in the Config form -----------------------------------------------

class SettingsHomeFolderPaths : public SettingsEnvironment {};

// A path counts as inside the home folder when it is that folder or goes on with a slash after it.
// /Users/xy begins with the same characters as /Users/x but is another folder, and
// /Volumes/Users/x has them in the middle, so both stay whole.
TEST_F(SettingsHomeFolderPaths, ConfigFormShortensOnlyPathsInsideTheHomeFolder) {
  struct Case {
    const char16_t* path;
    bool configForm;
    const char* written;
  } cases[] = {
      {u"/Users/x/Documents", true, "~/Documents"},
      {u"/Users/x", true, "~"},
      {u"/Users/xy", true, "/Users/xy"},
      {u"/Users/xy/Documents", true, "/Users/xy/Documents"},
      {u"/Volumes/Users/x", true, "/Volumes/Users/x"},
      {u"/Users/x/Documents", false, "/Users/x/Documents"},
      {u"/Users/x", false, "/Users/x"},
      {u"/Users/xy", false, "/Users/xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KsUTF16ToUTF8(c.path) + (c.configForm ? " Config form" : " snapshot form"));
    XMLTree element(X::AddElement(nullptr, "Location"));
    IndexSettingsXML::WriteLocationToNode(element.get(), CustomLocation(c.path), c.configForm);
    EXPECT_EQ(ChildText(element.get(), "Path"), c.written);

    // The full path comes back from either form, because a reader is not told which one it was
    // given. It replaces a leading tilde wherever it finds one.
    Location back;
    IndexSettingsXML::ReadLocationFromNode(element.get(), back);
    EXPECT_TRUE(back.Path == c.path) << KsUTF16ToUTF8(back.Path);
  }
}

// Just a tilde at the very start stands for the home folder. In "/tmp/~/a" it is an ordinary
// folder name and has to survive.
TEST_F(SettingsHomeFolderPaths, ReadingReplacesALeadingTilde) {
  struct Case {
    const char* written;
    const char* path;
  } cases[] = {
      {"~/Documents", "/Users/x/Documents"},
      {"~", "/Users/x"},
      {"/Users/xy", "/Users/xy"},
      {"/tmp/~/a", "/tmp/~/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const Location location = ReadLocation(std::string("<Path>") + c.written + "</Path>");
    EXPECT_EQ(KsUTF16ToUTF8(location.Path), c.path);
  }
}

TEST_F(SettingsHomeFolderPaths, TheHomeFolderIsTakenAtEachCall) {
  // The fixture has already set HOME to /Users/x, so a home folder remembered from an earlier call
  // would leave /home/other/Work unshortened and expand the tilde to the wrong folder.
  mEnvironment.Set("HOME", "/home/other");
  XMLTree element(X::AddElement(nullptr, "Location"));
  IndexSettingsXML::WriteLocationToNode(element.get(), CustomLocation(u"/home/other/Work"), true);
  EXPECT_EQ(ChildText(element.get(), "Path"), "~/Work");
  EXPECT_EQ(KsUTF16ToUTF8(ReadLocation("<Path>~/Work</Path>").Path), "/home/other/Work");
}

// ---- Reading a Location ---------------------------------------------------------------

TEST(SettingsReadLocation, AnEmptyElementGivesTheDefaultsOfACustomLocation) {
  Location location = DefinitionLocation();  // everything below is replaced
  XMLTree element(X::AddElement(nullptr, "Location"));
  IndexSettingsXML::ReadLocationFromNode(element.get(), location);

  // Both masks come from the migration: a missing FileTypes first reads as 0xFFFFFFFF, then bits
  // 17 and 18 are cleared, and the missing LastIndexedFileTypes takes over that result.
  Location expected;
  // A missing upper bound reads like an empty version text taken as a maximum, which is 99.99.99
  // and not the value a fresh location starts with.
  expected.MaxOS = {99, 99, 99};
  expected.CustomLocationVersion = 1;  // custom and unversioned: migrated
  expected.FileTypes = 0xFFF9FFFF;
  expected.LastIndexedFileTypes = 0xFFF9FFFF;
  expected.IndexInvisibleFlags = 2;
  ExpectSameLocation(location, expected);
}

// Null leaves the location exactly as it was, unlike an empty element, which replaces every field
// with its default for reading.
TEST(SettingsReadLocation, ANullElementReadsNothing) {
  Location location = DefinitionLocation();
  IndexSettingsXML::ReadLocationFromNode(nullptr, location);
  ExpectSameLocation(location, DefinitionLocation());
}

TEST(SettingsReadLocation, MigratesFileTypesOfOlderCustomLocations) {
  // Migration applies without an identifier and with a version below 1. At version 0 or none, a
  // mask that fits in 16 bits first gets its upper half filled: 255 becomes 0xFFFF00FF. Then bits
  // 17 and 18 are cleared, giving 0xFFF900FF. 524287 is 0x7FFFF, too wide to be filled, and
  // becomes 0x1FFFF; 458751 is 0x6FFFF and becomes 0xFFFF. A negative version skips the filling
  // but not the clearing. Each migrated location ends at version 1.
  struct Case {
    const char* name;
    const char* body;
    uint32_t fileTypes;
    int32_t customVersion;
  } cases[] = {
      {"custom, unversioned, 16-bit mask", "<FileTypes>255</FileTypes>", 0xFFF900FF, 1},
      {"custom, version 0, no mask", "<CustomLocationVersion>0</CustomLocationVersion>", 0xFFF9FFFF,
       1},
      {"custom, unversioned, wide mask", "<FileTypes>524287</FileTypes>", 0x1FFFF, 1},
      {"custom, version 0, 16-bit mask",
       "<CustomLocationVersion>0</CustomLocationVersion><FileTypes>255</FileTypes>", 0xFFF900FF, 1},
      {"custom, unversioned, retired bits", "<FileTypes>458751</FileTypes>", 0xFFFF, 1},
      {"custom, negative version: no upper bits",
       "<CustomLocationVersion>-1</CustomLocationVersion><FileTypes>255</FileTypes>", 0xFF, 1},
      {"custom, negative version: retired bits cleared",
       "<CustomLocationVersion>-1</CustomLocationVersion><FileTypes>458751</FileTypes>", 0xFFFF, 1},
      {"custom, version 1 unchanged",
       "<CustomLocationVersion>1</CustomLocationVersion><FileTypes>458751</FileTypes>", 0x6FFFF, 1},
      {"custom, version 1, no mask", "<CustomLocationVersion>1</CustomLocationVersion>", 0xFFFFFFFF,
       1},
      {"definition unchanged", "<KSDefID>com.example.mail</KSDefID><FileTypes>255</FileTypes>",
       0xFF, 0},
      {"definition, no mask", "<KSDefID>com.example.mail</KSDefID>", 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Location location = ReadLocation(c.body);
    EXPECT_EQ(location.FileTypes, c.fileTypes);
    EXPECT_EQ(location.CustomLocationVersion, c.customVersion);
    // The fallback copies the mask after the migration. Taken earlier it would hold 255 where
    // FileTypes already holds 0xFFF900FF, and the two would look different although nothing was
    // changed.
    EXPECT_EQ(location.LastIndexedFileTypes, c.fileTypes) << "follows the settled mask";
  }
}

TEST(SettingsReadLocation, AMigratedLocationIsWrittenAsCurrentAndNotMigratedAgain) {
  // The start is an unversioned custom location, so this read fills the upper half of the mask and
  // clears bits 17 and 18.
  Location location = ReadLocation("<FileTypes>255</FileTypes>");
  ASSERT_EQ(location.FileTypes, 0xFFF900FFu);
  // An administrator now asks for one of the bits the migration cleared.
  location.FileTypes |= 0x20000;

  XMLTree element(X::AddElement(nullptr, "Location"));
  IndexSettingsXML::WriteLocationToNode(element.get(), location, true);
  EXPECT_EQ(ChildText(element.get(), "CustomLocationVersion"), "1");

  Location back;
  IndexSettingsXML::ReadLocationFromNode(element.get(), back);
  // 0xFFF900FF with bit 17 added is 0xFFFB00FF. Had the version not been written, the second read
  // would have taken the location for an old one and cleared that bit again.
  EXPECT_EQ(back.FileTypes, 0xFFFB00FFu);
  EXPECT_EQ(back.CustomLocationVersion, 1);
}

// The identifier keeps the migration away, so 15 stays 15. The 3 shows that a LastIndexedFileTypes
// that is there is not overwritten by the fallback to FileTypes.
TEST(SettingsReadLocation, LastIndexedFileTypesAsReadWhenPresent) {
  const Location location = ReadLocation(
      "<KSDefID>a.b.c</KSDefID><FileTypes>15</FileTypes><LastIndexedFileTypes>3"
      "</LastIndexedFileTypes>");
  EXPECT_EQ(location.FileTypes, 15u);
  EXPECT_EQ(location.LastIndexedFileTypes, 3u);
}

// A missing bound and a shortened one are filled by the same rule, downwards for MinOS and upwards
// for MaxOS. MaxOS 12 becomes 12.99.99 and thus covers every 12.x, while MinOS 10.15 becomes
// 10.15.0 and starts at its first patch.
TEST(SettingsReadLocation, SystemVersionBoundsDefaultToTheWidestRange) {
  struct Case {
    const char* body;
    Version minOS;
    Version maxOS;
  } cases[] = {
      {"", {0, 0, 0}, {99, 99, 99}},
      {"<MinOS>10.15</MinOS>", {10, 15, 0}, {99, 99, 99}},
      {"<MaxOS>12</MaxOS>", {0, 0, 0}, {12, 99, 99}},
      {"<MinOS>11.1.2</MinOS><MaxOS>13.4</MaxOS>", {11, 1, 2}, {13, 4, 99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Location location = ReadLocation(std::string("<KSDefID>a.b.c</KSDefID>") + c.body);
    EXPECT_EQ(VersionString(location.MinOS), VersionString(c.minOS));
    EXPECT_EQ(VersionString(location.MaxOS), VersionString(c.maxOS));
  }
}

// The presence of IndexInvisibleFlags decides, not its value: a 0 beside a boolean that says true
// stays 0. Without the flags, true gives 31, and false or no element at all gives 2.
TEST(SettingsReadLocation, InvisibleFlagsFallBackOnTheOlderBoolean) {
  struct Case {
    const char* body;
    int32_t flags;
  } cases[] = {
      {"", 2},
      {"<IndexInvisibleFiles>true</IndexInvisibleFiles>", 31},
      {"<IndexInvisibleFiles>false</IndexInvisibleFiles>", 2},
      {"<IndexInvisibleFlags>5</IndexInvisibleFlags><IndexInvisibleFiles>false"
       "</IndexInvisibleFiles>",
       5},
      {"<IndexInvisibleFlags>0</IndexInvisibleFlags><IndexInvisibleFiles>true"
       "</IndexInvisibleFiles>",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ReadLocation(c.body).IndexInvisibleFlags, c.flags);
  }
}

// ReadStringArrayFromNode appends, so reading a location has to empty its lists first; otherwise
// *.emlx would still stand before *.txt here. Lists and languages without an element end up empty
// instead of keeping their old content, and the Other child is ignored for its name.
TEST(SettingsReadLocation, ListsAndLanguagesReplaceWhatTheLocationHeld) {
  Location location = DefinitionLocation();
  XMLTree element(X::LoadString(
      "<Location><KSDefID>a.b.c</KSDefID>"
      "<OnlyIndexFilePatterns><Pattern>*.txt</Pattern><Other>x</Other><Pattern>*.md</Pattern>"
      "</OnlyIndexFilePatterns></Location>"));
  IndexSettingsXML::ReadLocationFromNode(element.get(), location);
  EXPECT_TRUE(location.OnlyIndexFilePatterns == (std::vector<std::u16string>{u"*.txt", u"*.md"}));
  EXPECT_TRUE(location.OnlyIndexInsideFolderPatterns.empty());
  EXPECT_TRUE(location.IgnoredFolders.empty());
  EXPECT_EQ(location.Languages.GetNode(false), nullptr);
}

TEST(SettingsReadLocation, KeepsItsOwnCopyOfLanguages) {
  Location location;
  {
    // The tree lives just inside these braces. The languages are looked at after it has been
    // freed, so a location that merely pointed into it would fail below.
    XMLTree element(X::LoadString(
        "<Location><KSDefID>a.b.c</KSDefID><Languages><Language>de</Language></Languages>"
        "</Location>"));
    IndexSettingsXML::ReadLocationFromNode(element.get(), location);
  }
  mxml_node_t* languages = location.Languages.GetNode(false);
  ASSERT_NE(languages, nullptr);
  EXPECT_EQ(X::GetElementName(languages), "Languages");
  EXPECT_EQ(ChildText(languages, "Language"), "de");
}

TEST_F(SettingsHomeFolderPaths, ALocationSurvivesWritingAndReadingInBothForms) {
  for (bool configForm : {true, false}) {
    SCOPED_TRACE(configForm ? "Config form" : "snapshot form");
    // The first path lies inside the home folder and the second is the home folder itself, which
    // the Config form writes as a bare tilde.
    for (const Location& original : {DefinitionLocation(), CustomLocation(u"/Users/x")}) {
      XMLTree element(X::AddElement(nullptr, "Location"));
      IndexSettingsXML::WriteLocationToNode(element.get(), original, configForm);
      // Through text, as the Config file and the connections carry it.
      XMLTree reloaded(X::LoadString(X::SaveAllocString(element.get())));
      Location back;
      IndexSettingsXML::ReadLocationFromNode(reloaded.get(), back);
      ExpectSameLocation(back, original);
    }
  }
}

// ---- String lists ---------------------------------------------------------------------

TEST(SettingsStringArrays, WritingAppendsItemsInOrderUnderTheListOrTheNode) {
  XMLTree node(X::AddElement(nullptr, "Node"));
  X::AddElement(node.get(), "Before");
  // The empty string is a full item and gets its own element, so the number and the order of the
  // strings survive reading.
  IndexSettingsXML::WriteStringArrayToNode(node.get(), "List", "Item", {u"one", u"twö", u""});
  // An empty list still writes its element. Reading needs it to tell an empty list, which it
  // reports as found, from a missing one.
  IndexSettingsXML::WriteStringArrayToNode(node.get(), "Empty", "Item", {});
  // Without a list name there is no enclosing element: the items go straight under the node, after
  // what is already there.
  IndexSettingsXML::WriteStringArrayToNode(node.get(), nullptr, "Loose", {u"a", u"b"});
  EXPECT_EQ(ChildNames(node.get()),
            (std::vector<std::string>{"Before", "List", "Empty", "Loose", "Loose"}));
  mxml_node_t* list = X::GetElement(node.get(), "List");
  EXPECT_EQ(ChildNames(list), (std::vector<std::string>{"Item", "Item", "Item"}));
  EXPECT_TRUE(ItemTexts(list) == (std::vector<std::u16string>{u"one", u"twö", u""}));
  EXPECT_TRUE(ItemTexts(node.get()) == (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_TRUE(ChildNames(X::GetElement(node.get(), "Empty")).empty());
}

TEST(SettingsStringArrays, ReadingAppendsAndTellsWhetherTheListWasThere) {
  // With a null list name just the direct children of Node are looked at, so "loose" is found and
  // the items inside List are not. Skip is left out for its name, and the empty Item becomes an
  // empty string.
  XMLTree node(
      X::LoadString("<Node><List><Item>one</Item><Skip>no</Skip><Item>two</Item><Item/></List>"
                    "<Empty/><Item>loose</Item></Node>"));
  struct Case {
    const char* listName;
    bool found;
    std::vector<std::u16string> expected;
  } cases[] = {
      {"List", true, {u"kept", u"one", u"two", u""}},
      {"Empty", true, {u"kept"}},
      {"Missing", false, {u"kept"}},
      {nullptr, true, {u"kept", u"loose"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listName ? c.listName : "(no list)");
    // A string already in the vector shows that reading appends. A caller who wants replacement
    // has to clear the vector first.
    std::vector<std::u16string> strings{u"kept"};
    EXPECT_EQ(IndexSettingsXML::ReadStringArrayFromNode(node.get(), c.listName, "Item", strings),
              c.found);
    EXPECT_TRUE(strings == c.expected);
  }
}

// ---- LocationForPath ------------------------------------------------------------------

TEST(SettingsLocationForPath, ResetsEverythingButLanguages) {
  Location location = DefinitionLocation();
  IndexSettingsXML::LocationForPath(u"/Volumes/Data/Projects", 0xABCD, 31, true, location);

  // Fields that are not passed in go back to those of a fresh location, identifier and system
  // bounds included. LastIndexedFileTypes does so too: it does not follow the given mask as it
  // does when a location is read.
  Location expected;
  expected.Enabled = true;
  expected.Path = u"/Volumes/Data/Projects";
  expected.FileTypes = 0xABCD;
  expected.IndexInvisibleFlags = 31;
  expected.OnlyIndexFilenameWhenIndexingContent = true;
  expected.Languages = DefinitionLocation().Languages;
  ExpectSameLocation(location, expected);
}

// ---- Signatures -----------------------------------------------------------------------

TEST(SettingsLocationSignature, ListsWhatMakesADefinitionLocationDistinct) {
  Location location = DefinitionLocation();
  // Flags enter the signature in hexadecimal as an unsigned 32-bit number, so -2 appears as
  // fffffffe.
  location.IndexInvisibleFlags = -2;
  std::u16string signature = u"stale";
  IndexSettingsXML::GetLocationSignatures(location, signature);
  // Identifier and path come first, then every string with the sign of its own list in front:
  // U+254E for folder patterns, U+256C for file patterns, U+2560 for ignored folders. Because the
  // signs differ, a pattern that moves from one list to another changes the signature. File types,
  // flags and the name-only option close it, each after U+2016.
  EXPECT_TRUE(signature ==
              u"com.example.mail\u2016/Users/x/Library/Mail\u254E*.mbox\u254EMessages"
              u"\u256C*.emlx\u2560/Users/x/Library/Mail/Trash\u201612345\u2016fffffffe\u20161")
      << KsUTF16ToUTF8(signature);

  // Identifiers starting with com.apple.homefolder. end their signature after the lists, without
  // file types, flags or the name-only option. With the folder patterns cleared no sign remains
  // for them, so U+256C follows the path directly.
  location.KSDefID = "com.apple.homefolder.documents";
  location.OnlyIndexInsideFolderPatterns.clear();
  IndexSettingsXML::GetLocationSignatures(location, signature);
  EXPECT_TRUE(signature ==
              u"com.apple.homefolder.documents\u2016/Users/x/Library/Mail\u256C*.emlx"
              u"\u2560/Users/x/Library/Mail/Trash")
      << KsUTF16ToUTF8(signature);

  // A custom location is told by its path alone. The empty identifier still leaves its separator,
  // which keeps the text apart from that of a definition with the same path.
  IndexSettingsXML::GetLocationSignatures(CustomLocation(u"/Volumes/Data"), signature);
  EXPECT_TRUE(signature == u"\u2016/Volumes/Data") << KsUTF16ToUTF8(signature);
}

TEST(SettingsLocationSignature, IdentifiesLocations) {
  auto custom = [](const std::u16string& path, std::vector<std::u16string> patterns,
                   uint32_t fileTypes) {
    Location location = CustomLocation(path);
    location.OnlyIndexFilePatterns = std::move(patterns);
    location.FileTypes = fileTypes;
    return location;
  };
  auto definition = [](const std::string& id, std::vector<std::u16string> patterns,
                       uint32_t fileTypes, bool nameOnly) {
    Location location = DefinitionLocation();
    location.KSDefID = id;
    location.OnlyIndexFilePatterns = std::move(patterns);
    location.FileTypes = fileTypes;
    location.OnlyIndexFilenameWhenIndexingContent = nameOnly;
    return location;
  };
  const std::string home = "com.apple.homefolder.desktop";
  // These pairs show what counts as the same location. For a custom one patterns and file types
  // may change without making it another, while for an ordinary definition each of them matters. A
  // home-folder definition lies between: its patterns count, its options do not. Paths are
  // compared exactly, so /D and /d are two locations.
  struct Case {
    const char* name;
    Location a;
    Location b;
    bool identical;
  } cases[] = {
      {"custom: same path, other patterns and types", custom(u"/D", {u"*.a"}, 1),
       custom(u"/D", {u"*.b"}, 2), true},
      {"custom: other path", custom(u"/D", {}, 1), custom(u"/E", {}, 1), false},
      {"custom: path differs only in case", custom(u"/D", {}, 1), custom(u"/d", {}, 1), false},
      {"definition: same everything", definition("a.b.c", {u"*.a"}, 1, false),
       definition("a.b.c", {u"*.a"}, 1, false), true},
      {"definition: other patterns", definition("a.b.c", {u"*.a"}, 1, false),
       definition("a.b.c", {u"*.b"}, 1, false), false},
      {"definition: other file types", definition("a.b.c", {}, 1, false),
       definition("a.b.c", {}, 0x10, false), false},
      {"definition: other name-only flag", definition("a.b.c", {}, 1, false),
       definition("a.b.c", {}, 1, true), false},
      {"definition: other identifier", definition("a.b.c", {}, 1, false),
       definition("a.b.d", {}, 1, false), false},
      {"home-folder definition: other options", definition(home, {}, 1, false),
       definition(home, {}, 0x10, true), true},
      {"home-folder definition: other patterns", definition(home, {u"*.a"}, 1, false),
       definition(home, {u"*.b"}, 1, false), false},
      {"custom against definition, same path", custom(u"/Users/x/Library/Mail", {}, 1),
       definition("a.b.c", {}, 1, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IndexSettingsXML::IdenticalLocationSignatures(c.a, c.b), c.identical);
    // The comparison must not depend on which location comes first.
    EXPECT_EQ(IndexSettingsXML::IdenticalLocationSignatures(c.b, c.a), c.identical);
  }
}

// ---- Sort strings ---------------------------------------------------------------------

TEST(SettingsSortString, GroupsDefinitionsAndPutsTheSystemsFirst) {
  // The sort order goes in behind the second dot, so a.b.c with 05 becomes a.b.05.c and entries
  // sharing a.b stay together, ordered among themselves. For com.apple. it goes in front of
  // everything, and as digits sort before letters those entries come first. The dot belongs to
  // that prefix: com.applex.c is treated like the others. With fewer than two dots or no sort
  // order the identifier is returned unchanged.
  struct Case {
    const char* sortOrder;
    const char* id;
    const char* expected;
  } cases[] = {
      {"05", "a.b.c", "a.b.05.c"},
      {"05", "com.apple.c", "05.com.apple.c"},
      {"05", "com.apple.mail.v2", "05.com.apple.mail.v2"},
      {"05", "com.applex.c", "com.applex.05.c"},
      {"05", "a.b.c.d", "a.b.05.c.d"},
      {"", "a.b.c", "a.b.c"},
      {"05", "a.b", "a.b"},
      {"05", "abc", "abc"},
      {"05", "", ""},
      {"05", "a.b.", "a.b.05."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sortOrder) + " / " + c.id);
    std::string result = "stale";
    IndexSettingsXML::BuildSortString(c.sortOrder, c.id, result);
    EXPECT_EQ(result, c.expected);
  }
}

}  // namespace
