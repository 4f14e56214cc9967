// The "IndexSettings" element: its layout, the password, the merge rules of reading, the
// older "IndexedFolders" form, store preferences and the round trip of a whole record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "indexer/IndexSettingsXML.h"
#include "indexer/Indexer.h"
#include "runtime/Base64.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"
#include "server/indexer/settings/SettingsTestSupport.h"
#include "xml/XMLHelper.h"

namespace {

using settings_test::ChildNames;
using settings_test::ChildText;
using settings_test::ExpectSameSettings;
using settings_test::SettingsEnvironment;
namespace X = XMLHelper;

using Settings = IndexSettings;
using Location = IndexedLocation;

// Has the same name as the class it exercises and hides it inside this namespace, so calls to the
// real one need the leading "::".
class IndexSettingsXML : public SettingsEnvironment {
 protected:
  // Reads <Root><IndexSettings>body</IndexSettings></Root> into settings.
  static bool Import(const std::string& body, Settings& settings) {
    // ImportSettings looks for IndexSettings below the node it is given, not at the node itself,
    // hence the enclosing Root.
    XMLTree root(X::LoadString("<Root><IndexSettings>" + body + "</IndexSettings></Root>"));
    return ::IndexSettingsXML::ImportSettings(root.get(), settings);
  }

  // Exports, carries the element as text inside a parent (as Config and the connections
  // do) and reads it back into target.
  static bool RoundTrip(const Settings& source, bool configForm, Settings& target) {
    XMLTree root(X::AddElement(nullptr, "Config"));
    // Releasing the exported element hands it to root, which then frees it together with the rest
    // of its tree. Keeping it owned on both sides would free it twice.
    X::AdoptElement(root.get(), ::IndexSettingsXML::ExportSettings(source, configForm).release());
    XMLTree reloaded(X::LoadString(X::SaveAllocString(root.get())));
    return ::IndexSettingsXML::ImportSettings(reloaded.get(), target);
  }

  // Encrypt and Decrypt call the same function, and the first argument gives the direction: false
  // decrypts, true encrypts. Both use the shared symmetric key, the one whose texts ImportSettings
  // can read.
  static std::string Decrypt(const std::string& text) {
    std::string plain;
    CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey,
                                                          text, plain);
    return plain;
  }
  static std::string Encrypt(const std::string& plain) {
    std::string text;
    CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, KsSharedSecrets().symmetricKey,
                                                          plain, text);
    return text;
  }

  // The older Blowfish form, made with the openssl command from its scheme:
  // Base64(iv || CBC ciphertext), the cipher key the first 16 bytes of SHA-256(shared key).
  // Empty when the command or its legacy cipher is not available here.
  std::optional<std::string> BlowfishForm(const std::string& plain) {
    std::string digest;
    CCryptoServices::SHA256(KsSharedSecrets().symmetricKey, false, digest);
    // Blowfish works on blocks of 8 bytes, so the initialization vector must have exactly 8. A
    // fixed one makes the result repeatable, and it is put in front of the ciphertext below
    // because the reader needs it for decryption.
    const std::string iv = "8bytesiv";
    const std::string in = mTemp / "plain", out = mTemp / "sealed";
    KsWriteFileAtomic(in, plain, 0600);
    // Naming the legacy provider switches off the implicit loading of the default one, so both are
    // listed. The key and the vector are passed in hexadecimal: 16 bytes of the digest make 32
    // digits and the 8 bytes of the vector make 16.
    const std::string command = "openssl enc -bf-cbc -provider legacy -provider default -K " +
                                CCryptoServices::ToHex(digest.substr(0, 16)) + " -iv " +
                                CCryptoServices::ToHex(iv) + " -in " + in + " -out " + out +
                                " >/dev/null 2>&1";
    // Output is discarded, so the exit status is the sole sign of a missing command or cipher. The
    // caller decides what that means for its cases.
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return KsBase64Encode(iv + KsReadFile(out));
  }
};

// A record with every field away from its default.
Settings PopulatedSettings() {
  Settings settings;
  settings.StoreContents = false;
  settings.StoreRawFiles = true;

  Location definition;
  definition.Enabled = true;
  definition.SortOrder = "10";
  definition.KSDefID = "com.example.notes";
  definition.Version = 3;
  definition.MinOS = {11, 0, 0};
  definition.MaxOS = {15, 2, 99};
  XMLTree languages(X::LoadString("<Languages><Language>en</Language></Languages>"));
  definition.Languages.SetNode(languages.get(), true);
  definition.IconPath = u"/Library/Icons/notes.icns";
  definition.Path = u"/Users/x/Library/Notes";
  definition.OnlyIndexInsideFolderPatterns = {u"Notes*"};
  definition.OnlyIndexFilePatterns = {u"*.note", u"*.txt"};
  definition.IgnoredFolders = {u"/Users/x/Library/Notes/Cache"};
  // The two masks differ, and this one fits in 16 bits. Both would show a migration or the
  // fallback between them, neither of which may touch a definition location that carries both
  // elements.
  definition.FileTypes = 0x1234;
  definition.LastIndexedFileTypes = 0x234;
  definition.IndexInvisibleFlags = 31;
  definition.OnlyIndexFilenameWhenIndexingContent = true;
  settings.IndexedLocations.push_back(definition);

  Location custom;
  custom.Enabled = false;
  // With version 1 the location is current and its mask comes back as written. The path and the
  // ignored folders have a letter outside ASCII, so the round trip also covers the conversion
  // between UTF-16 and UTF-8.
  custom.CustomLocationVersion = 1;
  custom.Path = u"/Volumes/Projekte/Ärger";
  custom.IgnoredFolders = {u"/Volumes/Projekte/Ärger/tmp", u"/Volumes/Projekte/Ärger/build"};
  custom.FileTypes = 0xFFF9FFFF;
  custom.LastIndexedFileTypes = 0xFF;
  custom.IndexInvisibleFlags = 6;
  settings.IndexedLocations.push_back(custom);

  settings.IgnoredFiles = {u"/Users/x/broken.pdf", u"/Volumes/Projekte/huge.key"};
  // The list of ignored files is taken over when its count is at least the stored one. 7 lets it
  // replace the list of a fresh record, and it has to be lowered when this record is the target of
  // an older list.
  settings.IgnoredFilesNewChangeCount = 7;
  settings.IgnoredFilesOldChangeCount = 4;
  settings.ConsecutiveUnexpectedStops = 2;
  settings.ConsecutiveUnexpectedStopsNotified = 1;
  settings.ManualIgnoredFiles = {u"/Users/x/secret.txt"};
  settings.UpdateEveryEnabled = true;
  settings.UpdateEveryDay = 5;
  settings.UpdateEveryHour = 22;
  settings.UpdateEveryMinute = 45;
  settings.ArchivePath = u"/Volumes/Backup/Archives";
  settings.ArchiveAfterManualUpdate = true;
  settings.ArchiveAfterScheduledUpdate = true;
  // Not 3, because reading turns 3 into 0 and empties the archive path, so such a record could not
  // come back unchanged.
  settings.ArchiveAction = 2;
  settings.ArchiveActionScriptPath = "/usr/local/bin/after archive.sh";
  settings.ArchiveActionServer = "ftp.example.com";
  settings.ArchiveActionUsername = "uploader";
  settings.ArchiveActionPassword = "pa55 wörd";
  settings.ArchiveActionPort = 2121;
  settings.ArchiveActionUploadPath = "/incoming/index";
  return settings;
}

// ---- Layout ---------------------------------------------------------------------------

TEST_F(IndexSettingsXML, WritesItsChildrenInOrder) {
  XMLTree element(::IndexSettingsXML::ExportSettings(PopulatedSettings(), true));
  EXPECT_EQ(X::GetElementName(element.get()), "IndexSettings");
  EXPECT_EQ(
      ChildNames(element.get()),
      (std::vector<std::string>{
          "StoreContents", "StoreRawFiles", "IndexedLocations", "IgnoredFiles",
          "IgnoredFilesNewChangeCount", "IgnoredFilesOldChangeCount", "ConsecutiveUnexpectedStops",
          "ConsecutiveUnexpectedStopsNotified", "ManualIgnoredFiles", "Update", "Archive"}));
  EXPECT_EQ(ChildNames(X::GetElement(element.get(), "IndexedLocations")),
            (std::vector<std::string>{"Location", "Location"}));
  EXPECT_EQ(ChildNames(X::GetElement(element.get(), "IgnoredFiles")),
            (std::vector<std::string>{"IgnoredFile", "IgnoredFile"}));
  EXPECT_EQ(ChildNames(X::GetElement(element.get(), "ManualIgnoredFiles")),
            (std::vector<std::string>{"ManualIgnoredFile"}));
  // The four update fields lie one level deeper, in Every, so an Update element alone carries no
  // values.
  mxml_node_t* update = X::GetElement(element.get(), "Update");
  EXPECT_EQ(ChildNames(update), (std::vector<std::string>{"Every"}));
  EXPECT_EQ(ChildNames(X::GetElement(update, "Every")),
            (std::vector<std::string>{"Enabled", "Day", "Hour", "Minute"}));
  // The password appears once, under the name of its AES form. The plain name belongs to the older
  // Blowfish form, which is read but not written.
  EXPECT_EQ(
      ChildNames(X::GetElement(element.get(), "Archive")),
      (std::vector<std::string>{
          "ArchivePath", "ArchiveAfterManualUpdate", "ArchiveAfterScheduledUpdate", "ArchiveAction",
          "ArchiveActionScriptPath", "ArchiveActionServer", "ArchiveActionUsername",
          "ArchiveActionPasswordAES256", "ArchiveActionPort", "ArchiveActionUploadPath"}));
}

TEST_F(IndexSettingsXML, TheFormsDifferOnlyInLocationPaths) {
  const Settings settings = PopulatedSettings();
  XMLTree config(::IndexSettingsXML::ExportSettings(settings, true));
  XMLTree snapshot(::IndexSettingsXML::ExportSettings(settings, false));
  // Takes the first Location, which is the definition with the path /Users/x/Library/Notes. The
  // second one lies outside the home folder and would look the same in both forms.
  auto firstPath = [](mxml_node_t* element) {
    return ChildText(X::GetElement(X::GetElement(element, "IndexedLocations"), "Location"), "Path");
  };
  EXPECT_EQ(firstPath(config.get()), "~/Library/Notes");
  EXPECT_EQ(firstPath(snapshot.get()), "/Users/x/Library/Notes");
  // Other paths in the home folder stay whole in both forms.
  for (mxml_node_t* element : {config.get(), snapshot.get()}) {
    EXPECT_EQ(ChildText(X::GetElement(element, "IgnoredFiles"), "IgnoredFile"),
              "/Users/x/broken.pdf");
  }
}

// ---- The upload password --------------------------------------------------------------

TEST_F(IndexSettingsXML, WritesThePasswordOnlyInItsAESForm) {
  // An empty password is written as well. If its element were missing, a reader would keep its own
  // stored password instead of clearing it.
  for (const std::string password : {"pa55 wörd", ""}) {
    SCOPED_TRACE("\"" + password + "\"");
    Settings settings;
    settings.ArchiveActionPassword = password;
    XMLTree element(::IndexSettingsXML::ExportSettings(settings, true));
    mxml_node_t* archive = X::GetElement(element.get(), "Archive");
    const std::string stored = ChildText(archive, "ArchiveActionPasswordAES256");
    // ChildText answers "<absent>" for a missing element, which makes it different from an element
    // that is there but empty.
    ASSERT_NE(stored, "<absent>");
    if (!password.empty()) {
      EXPECT_NE(stored, password);
    }
    EXPECT_EQ(Decrypt(stored), password);
    EXPECT_EQ(X::GetElement(archive, "ArchiveActionPassword"), nullptr);
  }
}

TEST_F(IndexSettingsXML, ReadsThePasswordFromTheNewestFormPresent) {
  // Made once for the whole table. Without the command the cases are still built, with an empty
  // text in place of the older form, and the loop below does not run those marked as needing it.
  const std::optional<std::string> blowfish = BlowfishForm("older secret");
  const std::optional<std::string> emptyBlowfish = BlowfishForm("");
  // Presence decides, not content: an AES element that is there is used even when it is empty, and
  // then clears the password although an older form stands beside it. The older form is looked at
  // when the AES element is missing, and with neither the stored password stays.
  struct Case {
    const char* name;
    std::string archive;
    std::string expected;
    bool needsBlowfish;
  } cases[] = {
      {"AES form",
       "<ArchiveActionPasswordAES256>" + Encrypt("newer secret") + "</ArchiveActionPasswordAES256>",
       "newer secret", false},
      {"AES form present and empty clears it", "<ArchiveActionPasswordAES256/>", "", false},
      {"AES form wins over the older one",
       "<ArchiveActionPasswordAES256>" + Encrypt("newer secret") +
           "</ArchiveActionPasswordAES256><ArchiveActionPassword>" + blowfish.value_or("") +
           "</ArchiveActionPassword>",
       "newer secret", true},
      {"older Blowfish form",
       "<ArchiveActionPassword>" + blowfish.value_or("") + "</ArchiveActionPassword>",
       "older secret", true},
      {"empty AES form wins over the older one",
       "<ArchiveActionPasswordAES256></ArchiveActionPasswordAES256><ArchiveActionPassword>" +
           blowfish.value_or("") + "</ArchiveActionPassword>",
       "", true},
      {"older form of the empty text",
       "<ArchiveActionPassword>" + emptyBlowfish.value_or("") + "</ArchiveActionPassword>", "",
       true},
      {"neither form keeps the stored password", "<ArchiveActionServer>s</ArchiveActionServer>",
       "stored", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsBlowfish && !blowfish) {
      // A missing cipher counts as a failure, so the older form cannot drop out of the tests
      // unnoticed. The remaining cases still run.
      ADD_FAILURE() << "the openssl command with its legacy Blowfish cipher is needed";
      continue;
    }
    Settings settings;
    // Starting from a password that no element contains tells a cleared one from a kept one: an
    // empty AES form must give an empty text, and no form at all must leave "stored".
    settings.ArchiveActionPassword = "stored";
    Import("<Archive>" + c.archive + "</Archive>", settings);
    EXPECT_EQ(settings.ArchiveActionPassword, c.expected);
  }
}

TEST_F(IndexSettingsXML, APasswordThatDoesNotDecryptFailsTheRead) {
  for (const char* element : {"ArchiveActionPasswordAES256", "ArchiveActionPassword"}) {
    SCOPED_TRACE(element);
    Settings settings;
    settings.ArchiveActionPassword = "stored";
    // Four more characters behind a proper AES text spoil it. Under the older name the same text
    // is no Blowfish form either, so both ways of reading have to refuse it.
    const std::string body = std::string("<Archive><") + element + ">" + Encrypt("x") + "AAAA</" +
                             element + "></Archive>";
    try {
      Import(body, settings);
      ADD_FAILURE() << "read a password that does not decrypt";
    } catch (const HierarchicalException& e) {
      // The failure arrives as an exception of the class "cryp" and not through the return value
      // of ImportSettings, which just tells whether a location list came.
      EXPECT_EQ(e.First().classCode, KsClassCode("cryp")) << e.what();
    }
    // The password changes after a successful decryption and not before, so a failed read leaves
    // the stored one in place.
    EXPECT_EQ(settings.ArchiveActionPassword, "stored");
  }
}

TEST_F(IndexSettingsXML, ASnapshotWithoutSecretsSentBackKeepsThePassword) {
  XMLTree element(::IndexSettingsXML::ExportSettings(PopulatedSettings(), false));
  mxml_node_t* archive = X::GetElement(element.get(), "Archive");
  X::AddString(archive, "ArchiveActionPassword", "older form");  // both forms go
  ::IndexSettingsXML::RemoveSettingsSecrets(element.get());
  EXPECT_EQ(ChildNames(archive),
            (std::vector<std::string>{
                "ArchivePath", "ArchiveAfterManualUpdate", "ArchiveAfterScheduledUpdate",
                "ArchiveAction", "ArchiveActionScriptPath", "ArchiveActionServer",
                "ArchiveActionUsername", "ArchiveActionPort", "ArchiveActionUploadPath"}));

  XMLTree root(X::AddElement(nullptr, "SetSettings"));
  // element still owns its tree, so root gets a duplicate to own; adopting the original would
  // leave two owners.
  X::AdoptElement(root.get(), X::DuplicateTree(element.get()));
  Settings settings;
  settings.ArchiveActionPassword = "kept secret";
  ASSERT_TRUE(::IndexSettingsXML::ImportSettings(root.get(), settings));
  // With both forms removed the reader finds no password and keeps its own, while the other
  // archive values, such as the server, are taken from the element. This lets a client change
  // settings without ever having received the password.
  EXPECT_EQ(settings.ArchiveActionPassword, "kept secret");
  EXPECT_EQ(settings.ArchiveActionServer, "ftp.example.com");
}

// Null and an element without Archive are both accepted, so a caller need not look first whether
// there is anything to remove.
TEST_F(IndexSettingsXML, RemovingSecretsWithoutAnArchiveChangesNothing) {
  XMLTree element(
      X::LoadString("<IndexSettings><StoreContents>true</StoreContents></IndexSettings>"));
  ::IndexSettingsXML::RemoveSettingsSecrets(element.get());
  ::IndexSettingsXML::RemoveSettingsSecrets(nullptr);
  EXPECT_EQ(ChildNames(element.get()), (std::vector<std::string>{"StoreContents"}));
}

// ---- Merge rules of reading -----------------------------------------------------------

TEST_F(IndexSettingsXML, AnOlderListOfIgnoredFilesNeverReplacesANewerOne) {
  // The list that comes is taken when its count is not lower than the stored one, and its count is
  // taken with it. 4 against 5 is older and ignored; 5 against 5 replaces, as does 6. A missing
  // count is 0 and thus wins just against 0. A count without a list is ignored, since storing the
  // 9 would make the old list look newer than it is.
  struct Case {
    const char* name;
    int32_t storedCount;
    const char* body;
    std::vector<std::u16string> files;
    int32_t count;
  } cases[] = {
      {"4 against 5 unchanged",
       5,
       "<IgnoredFiles><IgnoredFile>/new</IgnoredFile></IgnoredFiles>"
       "<IgnoredFilesNewChangeCount>4</IgnoredFilesNewChangeCount>",
       {u"/stored"},
       5},
      {"5 against 5 replaced",
       5,
       "<IgnoredFiles><IgnoredFile>/new</IgnoredFile><IgnoredFile>/other</IgnoredFile>"
       "</IgnoredFiles><IgnoredFilesNewChangeCount>5</IgnoredFilesNewChangeCount>",
       {u"/new", u"/other"},
       5},
      {"6 against 5 replaced, count taken",
       5,
       "<IgnoredFiles/><IgnoredFilesNewChangeCount>6</IgnoredFilesNewChangeCount>",
       {},
       6},
      {"no count reads 0: unchanged against 5",
       5,
       "<IgnoredFiles><IgnoredFile>/new</IgnoredFile></IgnoredFiles>",
       {u"/stored"},
       5},
      {"no count reads 0: replaced against 0",
       0,
       "<IgnoredFiles><IgnoredFile>/new</IgnoredFile></IgnoredFiles>",
       {u"/new"},
       0},
      {"no list: list and count unchanged",
       5,
       "<IgnoredFilesNewChangeCount>9</IgnoredFilesNewChangeCount>",
       {u"/stored"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.IgnoredFiles = {u"/stored"};
    settings.IgnoredFilesNewChangeCount = c.storedCount;
    Import(c.body, settings);
    EXPECT_TRUE(settings.IgnoredFiles == c.files);
    EXPECT_EQ(settings.IgnoredFilesNewChangeCount, c.count);
  }
}

TEST_F(IndexSettingsXML, AbsentElementsKeepTheStoredValues) {
  Settings settings = PopulatedSettings();
  // Store options are the exception: their absence is decided by preferences.
  settings.StoreContents = false;
  // With no preferences set, absent store options are read as false. Starting from false therefore
  // lets the comparison below include them.
  settings.StoreRawFiles = false;
  const Settings before = settings;
  // False means that no location list came. It does not mean that the read failed.
  EXPECT_FALSE(Import("", settings));
  ExpectSameSettings(settings, before);

  // Empty groups keep their members too.
  EXPECT_FALSE(Import("<Update/><Archive/>", settings));
  ExpectSameSettings(settings, before);
}

TEST_F(IndexSettingsXML, WithoutIndexSettingsNothingChanges) {
  Settings settings = PopulatedSettings();
  const Settings before = settings;
  // The same names directly under Root must not be taken for settings, nor may an empty
  // IndexedLocations there clear the list.
  XMLTree root(
      X::LoadString("<Root><StoreContents>true</StoreContents><IndexedLocations/></Root>"));
  EXPECT_FALSE(::IndexSettingsXML::ImportSettings(root.get(), settings));
  EXPECT_FALSE(::IndexSettingsXML::ImportSettings(nullptr, settings));
  // Includes StoreRawFiles, which is true in this record. Had the missing element been treated as
  // an empty one, the rule for absent store options would have set it to false.
  ExpectSameSettings(settings, before);
}

TEST_F(IndexSettingsXML, ReturnsWhetherALocationListCame) {
  // An empty list is still a list: it gives true and removes the two locations the record had.
  // Without one the result is false and both stay. Children with other names, such as Other, do
  // not become locations.
  struct Case {
    const char* body;
    bool result;
    size_t locations;
  } cases[] = {
      {"<StoreContents>true</StoreContents>", false, 2},
      {"<IndexedLocations/>", true, 0},
      {"<IndexedLocations><Location><Path>/a</Path></Location><Other/></IndexedLocations>", true,
       1},
      {"<IndexedFolders/>", true, 0},
      {"<IndexedFolders><IndexedPath>/a</IndexedPath></IndexedFolders>", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Settings settings = PopulatedSettings();
    EXPECT_EQ(Import(c.body, settings), c.result);
    EXPECT_EQ(settings.IndexedLocations.size(), c.locations);
  }
  // Without a list the values that did come are still taken.
  Settings settings = PopulatedSettings();
  EXPECT_FALSE(Import("<StoreRawFiles>false</StoreRawFiles>", settings));
  EXPECT_FALSE(settings.StoreRawFiles);
}

TEST_F(IndexSettingsXML, ArchiveActionThreeFallsBackToPlainArchiving) {
  // Action 3 is read as 0, and the archive path is emptied with it even though the element has
  // one. The other two actions keep both values.
  struct Case {
    int32_t action;
    int32_t expectedAction;
    const char16_t* expectedPath;
  } cases[] = {{3, 0, u""}, {2, 2, u"/Volumes/Backup"}, {0, 0, u"/Volumes/Backup"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Settings settings;
    Import("<Archive><ArchivePath>/Volumes/Backup</ArchivePath><ArchiveAction>" +
               std::to_string(c.action) + "</ArchiveAction></Archive>",
           settings);
    EXPECT_EQ(settings.ArchiveAction, c.expectedAction);
    EXPECT_TRUE(settings.ArchivePath == c.expectedPath);
  }
}

TEST_F(IndexSettingsXML, AbsentStoreOptionsFollowTheForcePreferences) {
  // A store option without an element becomes true just when its preference is the boolean true;
  // the text "true" does not count. The preference may also stand in the shared domain. An element
  // that is there decides by itself, even against both preferences.
  struct Case {
    const char* name;
    const char* domain;
    const char* preferences;
    const char* body;
    bool storeContents;
    bool storeRawFiles;
  } cases[] = {
      {"no preferences", nullptr, "", "", false, false},
      {"ForceStoreContents true", "com.velmordev.KestrunPro", "ForceStoreContents = bool:true\n",
       "", true, false},
      {"ForceStoreRawFiles true", "com.velmordev.KestrunPro", "ForceStoreRawFiles = bool:true\n",
       "", false, true},
      {"ForceStoreContents false", "com.velmordev.KestrunPro", "ForceStoreContents = bool:false\n",
       "", false, false},
      {"ForceStoreContents not a boolean", "com.velmordev.KestrunPro",
       "ForceStoreContents = string:true\n", "", false, false},
      {"ForceStoreContents in the shared suite", "com.velmordev.KestrunShared",
       "ForceStoreContents = bool:true\n", "", true, false},
      {"present values win", "com.velmordev.KestrunPro",
       "ForceStoreContents = bool:true\nForceStoreRawFiles = bool:true\n",
       "<StoreContents>false</StoreContents><StoreRawFiles>false</StoreRawFiles>", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.domain) WritePreferences(c.domain, c.preferences);
    Settings settings;
    // Each option starts as the opposite of what is expected, so a value that was merely kept
    // fails the case.
    settings.StoreContents = !c.storeContents;
    settings.StoreRawFiles = !c.storeRawFiles;
    Import(c.body, settings);
    EXPECT_EQ(settings.StoreContents, c.storeContents);
    EXPECT_EQ(settings.StoreRawFiles, c.storeRawFiles);
    // The cases share one folder, so the file is emptied before the next one. Otherwise a
    // preference would still be in force there.
    if (c.domain) WritePreferences(c.domain, "");
  }
}

// ---- The older "IndexedFolders" form --------------------------------------------------

TEST_F(IndexSettingsXML, ConvertsIndexedFoldersToLocationsSharingTheirOptions) {
  Settings settings;
  settings.IgnoredFiles = {u"/stored.pdf"};
  ASSERT_TRUE(
      Import("<IndexedFolders><IndexedPath>/Volumes/A</IndexedPath><IgnoredFolder>/Volumes/A/tmp"
             "</IgnoredFolder><IndexedPath>/Users/x/B</IndexedPath><IgnoredPath>/Users/x/B/cache"
             "</IgnoredPath><IgnoredFile>/Volumes/A/bad.doc</IgnoredFile><FileTypes>255</FileTypes>"
             "</IndexedFolders><IndexInvisibleFiles>true</IndexInvisibleFiles>"
             "<OnlyIndexFilenameWhenIndexingContent>true</OnlyIndexFilenameWhenIndexingContent>",
             settings));

  // Files listed inside IndexedFolders are added behind the stored ones. This differs from the
  // newer IgnoredFiles element, which replaces the list when its count allows it.
  EXPECT_TRUE(settings.IgnoredFiles ==
              (std::vector<std::u16string>{u"/stored.pdf", u"/Volumes/A/bad.doc"}));
  ASSERT_EQ(settings.IndexedLocations.size(), 2u);
  const char16_t* paths[] = {u"/Volumes/A", u"/Users/x/B"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Location expected;
    expected.Enabled = true;
    expected.Path = paths[i];
    // IgnoredFolder and IgnoredPath go into one list in the order they appear, and each location
    // gets the whole list, including the folders that lie below the other path.
    expected.IgnoredFolders = {u"/Volumes/A/tmp", u"/Users/x/B/cache"};
    // 255 fits in 16 bits, so the upper half is filled: 0xFFFF00FF. Bits 17 and 18 stay set here,
    // unlike in the migration of a Location element, which would give 0xFFF900FF.
    expected.FileTypes = 0xFFFF00FF;
    expected.LastIndexedFileTypes = 0xFFFF00FF;
    expected.IndexInvisibleFlags = 31;
    expected.OnlyIndexFilenameWhenIndexingContent = true;
    settings_test::ExpectSameLocation(settings.IndexedLocations[i], expected);
  }
}

TEST_F(IndexSettingsXML, IndexedFoldersOptionsHaveTheirOwnDefaults) {
  // The mask is filled up to and including 65535, which becomes 0xFFFFFFFF; 65536 is 0x10000, the
  // first value taken as it is. 74565 is 0x12345 and also stays. A 0 is filled too and gives
  // 0xFFFF0000, so no mask that fits in 16 bits comes out without its upper half.
  struct Case {
    const char* folders;
    const char* options;
    uint32_t fileTypes;
    int32_t invisibleFlags;
  } cases[] = {
      {"", "", 0xFFFFFFFF, 2},
      {"<FileTypes>65535</FileTypes>", "", 0xFFFFFFFF, 2},
      {"<FileTypes>65536</FileTypes>", "", 0x10000, 2},
      {"<FileTypes>0</FileTypes>", "<IndexInvisibleFiles>false</IndexInvisibleFiles>", 0xFFFF0000,
       2},
      {"<FileTypes>74565</FileTypes>", "<IndexInvisibleFiles>true</IndexInvisibleFiles>", 0x12345,
       31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folders) + c.options);
    Settings settings;
    Import(std::string("<IndexedFolders><IndexedPath>/a</IndexedPath>") + c.folders +
               "</IndexedFolders>" + c.options,
           settings);
    ASSERT_EQ(settings.IndexedLocations.size(), 1u);
    const Location& location = settings.IndexedLocations[0];
    EXPECT_EQ(location.FileTypes, c.fileTypes);
    EXPECT_EQ(location.LastIndexedFileTypes, c.fileTypes);
    EXPECT_EQ(location.IndexInvisibleFlags, c.invisibleFlags);
    EXPECT_FALSE(location.OnlyIndexFilenameWhenIndexingContent);
    // Converted locations stay at version 0, and a 0 is left out when they are written. The next
    // read as a Location therefore still migrates them, turning 0xFFFF00FF into 0xFFF900FF.
    EXPECT_EQ(location.CustomLocationVersion, 0);
  }
}

TEST_F(IndexSettingsXML, IndexedLocationsWinOverIndexedFolders) {
  Settings settings;
  ASSERT_TRUE(
      Import("<IndexedLocations><Location><Path>/new</Path></Location></IndexedLocations>"
             "<IndexedFolders><IndexedPath>/old</IndexedPath><IgnoredFile>/old/x</IgnoredFile>"
             "</IndexedFolders>",
             settings));
  ASSERT_EQ(settings.IndexedLocations.size(), 1u);
  EXPECT_TRUE(settings.IndexedLocations[0].Path == u"/new");
  // The older element is skipped as a whole when the newer one is there, so its ignored file is
  // not added either.
  EXPECT_TRUE(settings.IgnoredFiles.empty());
}

// ---- Round trip -----------------------------------------------------------------------

TEST_F(IndexSettingsXML, ARecordSurvivesExportAndImportInBothForms) {
  for (bool configForm : {true, false}) {
    SCOPED_TRACE(configForm ? "Config form" : "snapshot form");
    const Settings original = PopulatedSettings();
    Settings back;
    // Five locations against the two that come would leave three behind if the lists were merged
    // or overwritten place by place.
    back.IndexedLocations.resize(5);  // replaced, not merged
    back.ManualIgnoredFiles = {u"/replaced"};
    EXPECT_TRUE(RoundTrip(original, configForm, back));
    ExpectSameSettings(back, original);
  }
}

TEST_F(IndexSettingsXML, TheDefaultRecordSurvivesTheRoundTrip) {
  const Settings original;
  // The target starts with other values, so each default has to be written and read to get
  // through. A default left out of the export would leave the populated value standing, as would
  // an empty list without its element.
  Settings back = PopulatedSettings();
  back.IgnoredFilesNewChangeCount = 0;  // a newer list would be kept on purpose
  EXPECT_TRUE(RoundTrip(original, true, back));
  ExpectSameSettings(back, original);
}

}  // namespace
