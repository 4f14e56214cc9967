// Index settings records and their XML: the "IndexSettings" and "Location" elements, string
// lists, system version texts, location signatures and the sort string of definitions.
//
// Reading is tolerant: every element is optional, and an absent one either keeps the stored
// value or gives the documented default. Nothing here catches: a failure of the XML or
// crypto services reaches the caller, which decides whether the Config file or a command
// fails.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "indexer/IndexSettingsXML.h"
#include "runtime/CPreferences.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

constexpr char kIndexerPrefsDomain[] = "com.velmordev.KestrunPro";

// Separators of the location signature; characters no path or pattern is expected to hold.
constexpr char16_t kSignatureField = u'\u2016';
constexpr char16_t kSignatureFolderPattern = u'\u254E';
constexpr char16_t kSignatureFilePattern = u'\u256C';
constexpr char16_t kSignatureIgnoredFolder = u'\u2560';

// FileTypes bits that older custom locations set although they mean something else now.
constexpr uint32_t kRetiredCustomFileTypes = 0x20000 | 0x40000;
constexpr uint32_t kAllFileTypes = 0xFFFFFFFF;

// Invisible-item flags of the crawler that the old IndexInvisibleFiles boolean stands for.
constexpr int32_t kInvisibleFlagsAll = 31;
constexpr int32_t kInvisibleFlagsNone = 2;

constexpr std::string_view kHomeFolderDefinitionPrefix = "com.apple.homefolder";

// The leading decimal digits of part; 0 when there are none. A number beyond what a byte
// holds reads as 255 rather than wrapping round to a small, misleading version.
uint8_t VersionNumber(std::string_view part) {
  uint32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    value = value * 10 + uint32_t(c - '0');
    if (value > 255) return 255;
  }
  return uint8_t(value);
}

std::string VersionText(const OSVersion& version) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d.%d.%d", int(version.major), int(version.minor),
                int(version.patch));
  return buffer;
}

std::u16string HexText(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", unsigned(value));
  return KsUTF8ToUTF16(buffer);
}

// The path as the Config file keeps it: inside the home folder relative to "~", so that an
// index package moved along with its user's home folder still finds its locations.
std::u16string ConfigFormPath(const std::u16string& path) {
  const std::u16string home = KsUTF8ToUTF16(IndexSettingsXML::HomeFolderPath());
  if (home.empty()) return path;
  if (path == home) return u"~";
  if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
      path[home.size()] == u'/') {
    return u"~" + path.substr(home.size());
  }
  return path;
}

// A boolean preference of the indexer's domain that forces a store option on when a
// settings document does not say; true only when the key exists and is true.
bool ForcedByPreference(const char* key) {
  CPreferences preferences(kIndexerPrefsDomain);
  preferences.AddKestrunSharedPrefsSuite();
  bool value = false;
  return preferences.GetBool(key, value) && value;
}

// The texts of node's children named name, in order.
std::vector<std::u16string> ChildTexts(mxml_node_t* node, const char* name) {
  std::vector<std::u16string> texts;
  for (mxml_node_t* child = XMLHelper::GetElement(node, name); child;
       child = XMLHelper::GetNextTwinElement(child)) {
    std::u16string text;
    if (XMLHelper::GetString16(child, nullptr, text)) texts.push_back(std::move(text));
  }
  return texts;
}

// The older "IndexedFolders" form: plain paths sharing one set of options.
std::vector<IndexedLocation> ConvertIndexedFolders(mxml_node_t* indexSettings, mxml_node_t* folders,
                                                   IndexSettings& settings) {
  std::vector<std::u16string> ignoredFolders;
  for (mxml_node_t* child = XMLHelper::GetFirstChildElement(folders); child;
       child = XMLHelper::GetNextSiblingElement(child)) {
    const std::string_view name = XMLHelper::GetElementName(child);
    if (name != "IgnoredFolder" && name != "IgnoredPath") continue;
    std::u16string text;
    if (XMLHelper::GetString16(child, nullptr, text)) ignoredFolders.push_back(std::move(text));
  }
  for (std::u16string& file : ChildTexts(folders, "IgnoredFile")) {
    settings.IgnoredFiles.push_back(std::move(file));
  }

  uint32_t fileTypes = kAllFileTypes;
  if (XMLHelper::GetUInt(folders, "FileTypes", fileTypes) && fileTypes < 0x10000) {
    fileTypes |= 0xFFFF0000;
  }
  bool invisible = false;
  XMLHelper::GetConditionalBool(indexSettings, "IndexInvisibleFiles", invisible);
  bool nameOnly = false;
  XMLHelper::GetConditionalBool(indexSettings, "OnlyIndexFilenameWhenIndexingContent", nameOnly);

  std::vector<IndexedLocation> locations;
  for (std::u16string& path : ChildTexts(folders, "IndexedPath")) {
    IndexedLocation& location = locations.emplace_back();
    location.Enabled = true;
    location.Path = std::move(path);
    location.IgnoredFolders = ignoredFolders;
    location.FileTypes = fileTypes;
    location.LastIndexedFileTypes = fileTypes;
    location.IndexInvisibleFlags = invisible ? kInvisibleFlagsAll : kInvisibleFlagsNone;
    location.OnlyIndexFilenameWhenIndexingContent = nameOnly;
  }
  return locations;
}

// The elements of "Archive", in file order, for the reader and the writer alike, so that no
// element is written that is not read back. The password has rules of its own (stored
// encrypted, an older form read too), so the visitor handles it in its place.
template <class Settings, class Visit>
void VisitArchiveElements(Settings& settings, Visit&& visit) {
  visit.String16("ArchivePath", settings.ArchivePath);
  visit.Bool("ArchiveAfterManualUpdate", settings.ArchiveAfterManualUpdate);
  visit.Bool("ArchiveAfterScheduledUpdate", settings.ArchiveAfterScheduledUpdate);
  visit.Int("ArchiveAction", settings.ArchiveAction);
  visit.String("ArchiveActionScriptPath", settings.ArchiveActionScriptPath);
  visit.String("ArchiveActionServer", settings.ArchiveActionServer);
  visit.String("ArchiveActionUsername", settings.ArchiveActionUsername);
  visit.Password(settings.ArchiveActionPassword);
  visit.Int("ArchiveActionPort", settings.ArchiveActionPort);
  visit.String("ArchiveActionUploadPath", settings.ArchiveActionUploadPath);
}

// Reads each element present; an absent one keeps the stored value.
struct ArchiveReader {
  mxml_node_t* archive;
  void String16(const char* name, std::u16string& value) {
    XMLHelper::GetString16(archive, name, value);
  }
  void String(const char* name, std::string& value) { XMLHelper::GetString(archive, name, value); }
  void Bool(const char* name, bool& value) { XMLHelper::GetBool(archive, name, value); }
  void Int(const char* name, int32_t& value) { XMLHelper::GetInt(archive, name, value); }
  // An empty AES element is what the empty password encrypts to, so it clears the password;
  // without any password element the stored one stays, as every absent element does.
  void Password(std::string& value) {
    std::string encrypted;
    if (XMLHelper::GetString(archive, "ArchiveActionPasswordAES256", encrypted)) {
      std::string password;
      if (!encrypted.empty()) {
        CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey,
                                                              encrypted, password);
      }
      value = std::move(password);
    } else if (XMLHelper::GetString(archive, "ArchiveActionPassword", encrypted)) {
      std::string password;
      CCryptoServices::SymetricDecryptBlowfishBase64(KsSharedSecrets().symmetricKey, encrypted,
                                                     password);
      value = std::move(password);
    }
  }
};

struct ArchiveWriter {
  mxml_node_t* archive;
  void String16(const char* name, const std::u16string& value) {
    XMLHelper::AddString16(archive, name, value);
  }
  void String(const char* name, const std::string& value) {
    XMLHelper::AddString(archive, name, value);
  }
  void Bool(const char* name, bool value) { XMLHelper::AddBool(archive, name, value); }
  void Int(const char* name, int32_t value) { XMLHelper::AddInt(archive, name, value); }
  // Only the AES form is written: the older Blowfish element is read, never written.
  void Password(const std::string& value) {
    std::string encrypted;
    CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, KsSharedSecrets().symmetricKey,
                                                          value, encrypted);
    XMLHelper::AddString(archive, "ArchiveActionPasswordAES256", encrypted);
  }
};

}  // namespace

XMLTree IndexSettingsXML::ExportSettings(const IndexSettings& settings, bool configForm) {
  using namespace XMLHelper;
  XMLTree root(AddElement(nullptr, "IndexSettings"));
  mxml_node_t* node = root.get();

  AddBool(node, "StoreContents", settings.StoreContents);
  AddBool(node, "StoreRawFiles", settings.StoreRawFiles);
  mxml_node_t* locations = AddElement(node, "IndexedLocations");
  for (const IndexedLocation& location : settings.IndexedLocations) {
    WriteLocationToNode(AddElement(locations, "Location"), location, configForm);
  }
  WriteStringArrayToNode(node, "IgnoredFiles", "IgnoredFile", settings.IgnoredFiles);
  AddInt(node, "IgnoredFilesNewChangeCount", settings.IgnoredFilesNewChangeCount);
  AddInt(node, "IgnoredFilesOldChangeCount", settings.IgnoredFilesOldChangeCount);
  AddInt(node, "ConsecutiveUnexpectedStops", settings.ConsecutiveUnexpectedStops);
  AddInt(node, "ConsecutiveUnexpectedStopsNotified", settings.ConsecutiveUnexpectedStopsNotified);
  WriteStringArrayToNode(node, "ManualIgnoredFiles", "ManualIgnoredFile",
                         settings.ManualIgnoredFiles);

  mxml_node_t* every = AddElement(AddElement(node, "Update"), "Every");
  AddBool(every, "Enabled", settings.UpdateEveryEnabled);
  AddInt(every, "Day", settings.UpdateEveryDay);
  AddInt(every, "Hour", settings.UpdateEveryHour);
  AddInt(every, "Minute", settings.UpdateEveryMinute);

  VisitArchiveElements(settings, ArchiveWriter{AddElement(node, "Archive")});
  return root;
}

bool IndexSettingsXML::ImportSettings(mxml_node_t* node, IndexSettings& settings) {
  using namespace XMLHelper;
  mxml_node_t* indexSettings = GetElement(node, "IndexSettings");
  if (!indexSettings) return false;

  // A document built on an older list of ignored files never overwrites the files the
  // indexer has appended since: their count moved past the document's.
  int32_t newChangeCount = 0;
  GetConditionalInt(indexSettings, "IgnoredFilesNewChangeCount", newChangeCount);
  if (newChangeCount >= settings.IgnoredFilesNewChangeCount) {
    if (mxml_node_t* ignored = GetElement(indexSettings, "IgnoredFiles")) {
      settings.IgnoredFiles = ChildTexts(ignored, "IgnoredFile");
      settings.IgnoredFilesNewChangeCount = newChangeCount;
    }
  }
  GetInt(indexSettings, "IgnoredFilesOldChangeCount", settings.IgnoredFilesOldChangeCount);
  GetInt(indexSettings, "ConsecutiveUnexpectedStops", settings.ConsecutiveUnexpectedStops);
  GetInt(indexSettings, "ConsecutiveUnexpectedStopsNotified",
         settings.ConsecutiveUnexpectedStopsNotified);
  if (mxml_node_t* manual = GetElement(indexSettings, "ManualIgnoredFiles")) {
    settings.ManualIgnoredFiles = ChildTexts(manual, "ManualIgnoredFile");
  }

  if (!GetBool(indexSettings, "StoreContents", settings.StoreContents)) {
    settings.StoreContents = ForcedByPreference("ForceStoreContents");
  }
  if (!GetBool(indexSettings, "StoreRawFiles", settings.StoreRawFiles)) {
    settings.StoreRawFiles = ForcedByPreference("ForceStoreRawFiles");
  }

  bool hadLocationList = false;
  if (mxml_node_t* list = GetElement(indexSettings, "IndexedLocations")) {
    hadLocationList = true;
    std::vector<IndexedLocation> locations;
    for (mxml_node_t* element = GetElement(list, "Location"); element;
         element = GetNextTwinElement(element)) {
      ReadLocationFromNode(element, locations.emplace_back());
    }
    settings.IndexedLocations = std::move(locations);
  } else if (mxml_node_t* folders = GetElement(indexSettings, "IndexedFolders")) {
    hadLocationList = true;
    settings.IndexedLocations = ConvertIndexedFolders(indexSettings, folders, settings);
  }
  // Location paths are kept as read: this platform reports no other volume path for a
  // folder.

  if (mxml_node_t* every = GetElement(GetElement(indexSettings, "Update"), "Every")) {
    GetBool(every, "Enabled", settings.UpdateEveryEnabled);
    GetInt(every, "Day", settings.UpdateEveryDay);
    GetInt(every, "Hour", settings.UpdateEveryHour);
    GetInt(every, "Minute", settings.UpdateEveryMinute);
  }

  if (mxml_node_t* archive = GetElement(indexSettings, "Archive")) {
    VisitArchiveElements(settings, ArchiveReader{archive});
  }
  // Follow-up 3 is not carried on: such an index falls back to follow-up 0 without an
  // archive folder, which the administrator then chooses again.
  if (settings.ArchiveAction == 3) {
    settings.ArchiveAction = 0;
    settings.ArchivePath.clear();
  }
  return hadLocationList;
}

void IndexSettingsXML::WriteLocationToNode(mxml_node_t* element, const IndexedLocation& location,
                                           bool configForm) {
  using namespace XMLHelper;
  if (!element) return;
  AddBool(element, "Enabled", location.Enabled);
  AddString(element, "SortOrder", location.SortOrder);
  AddString(element, "KSDefID", location.KSDefID);
  AddInt(element, "Version", location.Version);
  AddString(element, "MinOS", VersionText(location.MinOS));
  AddString(element, "MaxOS", VersionText(location.MaxOS));
  if (mxml_node_t* languages = location.Languages.GetNode(false)) {
    XMLTree copy(DuplicateTree(languages));
    AdoptElement(element, copy.get());
    copy.release();
  }
  AddString16(element, "IconPath", location.IconPath);
  AddString16(element, "Path", configForm ? ConfigFormPath(location.Path) : location.Path);
  WriteStringArrayToNode(element, "OnlyIndexInsideFolderPatterns", "Pattern",
                         location.OnlyIndexInsideFolderPatterns);
  WriteStringArrayToNode(element, "OnlyIndexFilePatterns", "Pattern",
                         location.OnlyIndexFilePatterns);
  WriteStringArrayToNode(element, "IgnoredFolders", "Path", location.IgnoredFolders);
  AddUInt(element, "FileTypes", location.FileTypes);
  AddUInt(element, "LastIndexedFileTypes", location.LastIndexedFileTypes);
  AddInt(element, "IndexInvisibleFlags", location.IndexInvisibleFlags);
  // Kept for readers that only know the boolean: any flag beyond "none" counts as true.
  AddBool(element, "IndexInvisibleFiles",
          (uint32_t(location.IndexInvisibleFlags) & ~uint32_t(kInvisibleFlagsNone)) != 0);
  AddBool(element, "OnlyIndexFilenameWhenIndexingContent",
          location.OnlyIndexFilenameWhenIndexingContent);
  AddConditionalInt(element, "CustomLocationVersion", location.CustomLocationVersion);
}

void IndexSettingsXML::ReadLocationFromNode(mxml_node_t* element, IndexedLocation& location) {
  using namespace XMLHelper;
  if (!element) return;
  GetConditionalBool(element, "Enabled", location.Enabled);
  GetConditionalString(element, "SortOrder", location.SortOrder);
  GetConditionalString(element, "KSDefID", location.KSDefID);
  GetConditionalInt(element, "Version", location.Version);

  std::string versionText;
  GetConditionalString(element, "MinOS", versionText);
  ParseVersion(versionText, false, location.MinOS);
  GetConditionalString(element, "MaxOS", versionText);
  ParseVersion(versionText, true, location.MaxOS);

  if (mxml_node_t* languages = GetElement(element, "Languages")) {
    location.Languages.SetNode(DuplicateTree(languages), false);
    CleanupWhiteSpace(location.Languages.GetNode(false));
  } else {
    location.Languages.SetNode(nullptr, false);
  }

  GetConditionalString16(element, "IconPath", location.IconPath);
  GetConditionalString16(element, "Path", location.Path);
  if (!location.Path.empty() && location.Path[0] == u'~') {
    location.Path = KsUTF8ToUTF16(HomeFolderPath()) + location.Path.substr(1);
  }

  location.OnlyIndexInsideFolderPatterns.clear();
  location.OnlyIndexFilePatterns.clear();
  location.IgnoredFolders.clear();
  ReadStringArrayFromNode(element, "OnlyIndexInsideFolderPatterns", "Pattern",
                          location.OnlyIndexInsideFolderPatterns);
  ReadStringArrayFromNode(element, "OnlyIndexFilePatterns", "Pattern",
                          location.OnlyIndexFilePatterns);
  ReadStringArrayFromNode(element, "IgnoredFolders", "Path", location.IgnoredFolders);

  GetConditionalInt(element, "CustomLocationVersion", location.CustomLocationVersion);

  // Custom locations written before the current FileTypes generation: masks of the first
  // generation only had the lower 16 bits, and two bits were later given a new meaning that
  // such a location never asked for.
  const bool migrate = location.KSDefID.empty() && location.CustomLocationVersion <= 0;
  uint32_t fileTypes = 0;
  if (GetUInt(element, "FileTypes", fileTypes)) {
    if (migrate) {
      if (location.CustomLocationVersion == 0 && fileTypes < 0x10000) fileTypes |= 0xFFFF0000;
      fileTypes &= ~kRetiredCustomFileTypes;
    }
  } else {
    fileTypes = migrate ? (kAllFileTypes & ~kRetiredCustomFileTypes) : kAllFileTypes;
  }
  if (migrate) location.CustomLocationVersion = 1;
  location.FileTypes = fileTypes;

  if (!GetUInt(element, "LastIndexedFileTypes", location.LastIndexedFileTypes)) {
    location.LastIndexedFileTypes = location.FileTypes;
  }
  if (!GetInt(element, "IndexInvisibleFlags", location.IndexInvisibleFlags)) {
    bool invisible = false;
    GetConditionalBool(element, "IndexInvisibleFiles", invisible);
    location.IndexInvisibleFlags = invisible ? kInvisibleFlagsAll : kInvisibleFlagsNone;
  }
  GetConditionalBool(element, "OnlyIndexFilenameWhenIndexingContent",
                     location.OnlyIndexFilenameWhenIndexingContent);
}

void IndexSettingsXML::WriteStringArrayToNode(mxml_node_t* node, const char* listName,
                                              const char* itemName,
                                              const std::vector<std::u16string>& strings) {
  mxml_node_t* list = listName ? XMLHelper::AddElement(node, listName) : node;
  for (const std::u16string& text : strings) XMLHelper::AddString16(list, itemName, text);
}

bool IndexSettingsXML::ReadStringArrayFromNode(mxml_node_t* node, const char* listName,
                                               const char* itemName,
                                               std::vector<std::u16string>& strings) {
  mxml_node_t* list = listName ? XMLHelper::GetElement(node, listName) : node;
  if (!list) return false;
  for (std::u16string& text : ChildTexts(list, itemName)) strings.push_back(std::move(text));
  return true;
}

void IndexSettingsXML::ParseVersion(const std::string& text, bool maximum, OSVersion& version) {
  const uint8_t start = maximum ? 99 : 0;
  version = OSVersion{start, start, start};
  if (text.empty()) return;

  const std::string_view view(text);
  const size_t firstDot = view.find('.');
  version.major = VersionNumber(view.substr(0, firstDot));
  if (firstDot == std::string_view::npos) return;
  const size_t secondDot = view.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos) {
    version.minor = VersionNumber(view.substr(firstDot + 1));
    return;
  }
  version.minor = VersionNumber(view.substr(firstDot + 1, secondDot - firstDot - 1));
  version.patch = VersionNumber(view.substr(secondDot + 1));
}

void IndexSettingsXML::LocationForPath(const std::u16string& path, uint32_t fileTypes,
                                       int32_t invisibleFlags, bool nameOnly,
                                       IndexedLocation& location) {
  location.Enabled = true;
  location.SortOrder.clear();
  location.KSDefID.clear();
  location.Version = 0;
  location.CustomLocationVersion = 0;
  location.MinOS = OSVersion{};
  location.MaxOS = OSVersion{};
  location.IconPath.clear();
  location.Path = path;
  location.OnlyIndexInsideFolderPatterns.clear();
  location.OnlyIndexFilePatterns.clear();
  location.IgnoredFolders.clear();
  location.FileTypes = fileTypes;
  location.LastIndexedFileTypes = 0;
  location.IndexInvisibleFlags = invisibleFlags;
  location.OnlyIndexFilenameWhenIndexingContent = nameOnly;
}

void IndexSettingsXML::GetLocationSignatures(const IndexedLocation& location,
                                             std::u16string& signature) {
  signature = KsUTF8ToUTF16(location.KSDefID);
  signature += kSignatureField;
  signature += location.Path;
  // A custom location is its folder: patterns and options may change without making it
  // another location.
  if (location.KSDefID.empty()) return;

  for (const std::u16string& pattern : location.OnlyIndexInsideFolderPatterns) {
    signature += kSignatureFolderPattern;
    signature += pattern;
  }
  for (const std::u16string& pattern : location.OnlyIndexFilePatterns) {
    signature += kSignatureFilePattern;
    signature += pattern;
  }
  for (const std::u16string& folder : location.IgnoredFolders) {
    signature += kSignatureIgnoredFolder;
    signature += folder;
  }
  if (std::string_view(location.KSDefID).starts_with(kHomeFolderDefinitionPrefix)) return;
  signature += kSignatureField;
  signature += HexText(location.FileTypes);
  signature += kSignatureField;
  signature += HexText(uint32_t(location.IndexInvisibleFlags));
  signature += kSignatureField;
  signature += location.OnlyIndexFilenameWhenIndexingContent ? u'1' : u'0';
}

bool IndexSettingsXML::IdenticalLocationSignatures(const IndexedLocation& a,
                                                   const IndexedLocation& b) {
  std::u16string signatureA;
  std::u16string signatureB;
  GetLocationSignatures(a, signatureA);
  GetLocationSignatures(b, signatureB);
  return signatureA == signatureB;
}

void IndexSettingsXML::BuildSortString(const std::string& sortOrder, const std::string& ksDefID,
                                       std::string& result) {
  result = ksDefID;
  if (sortOrder.empty()) return;
  const size_t firstDot = ksDefID.find('.');
  if (firstDot == std::string::npos) return;
  const size_t secondDot = ksDefID.find('.', firstDot + 1);
  if (secondDot == std::string::npos) return;

  const std::string group = ksDefID.substr(0, secondDot);
  // The system's own definitions sort by their order alone, ahead of lettered groups.
  if (group == "com.apple") {
    result = sortOrder + "." + ksDefID;
  } else {
    result = group + "." + sortOrder + ksDefID.substr(secondDot);
  }
}

void IndexSettingsXML::RemoveSettingsSecrets(mxml_node_t* indexSettings) {
  mxml_node_t* archive = XMLHelper::GetElement(indexSettings, "Archive");
  if (!archive) return;
  while (XMLHelper::Delete(archive, "ArchiveActionPasswordAES256")) {
  }
  while (XMLHelper::Delete(archive, "ArchiveActionPassword")) {
  }
}
