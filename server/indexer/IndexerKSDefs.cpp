// File-type definitions: the ".ksdef" files shipped beside the indexer and in the
// machine's shared folders, merged into the index settings as definition locations
// (locations with a KSDefID). The merge keeps what an administrator chose for a location
// already known (its Enabled), replaces the locations of a definition by those of a newer
// version, and leaves custom locations (KSDefID empty) alone.
#include <algorithm>
#include <exception>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "indexer/IndexSettingsXML.h"
#include "indexer/Indexer.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

// Machine folders searched after the indexer's own, in this order.
constexpr const char* kSharedKSDefFolders[] = {"/usr/local/share/Kestrun", "/usr/share/Kestrun"};
constexpr const char kBesideProgramKSDefs[] = "/../Resources/KSDefs";
constexpr const char kKSDefExtension[] = ".ksdef";
constexpr size_t kKSDefExtensionLength = sizeof(kKSDefExtension) - 1;

int CompareVersions(const OSVersion& a, const OSVersion& b) {
  const auto left = std::make_tuple(a.major, a.minor, a.patch);
  const auto right = std::make_tuple(b.major, b.minor, b.patch);
  if (left < right) return -1;
  return right < left ? 1 : 0;
}

// Whether the system version lies within the bounds; a bound whose major number is 0 sets
// no limit. The same rule serves adding and pruning, so a location once added is not
// removed again at the next merge (which would drop the administrator's Enabled).
bool SystemWithinBounds(const OSVersion& system, const OSVersion& minOS, const OSVersion& maxOS) {
  if (minOS.major != 0 && CompareVersions(system, minOS) < 0) return false;
  if (maxOS.major != 0 && CompareVersions(system, maxOS) > 0) return false;
  return true;
}

bool IsDefinitionFileName(const std::string& name) {
  return name.size() > kKSDefExtensionLength &&
         name.compare(name.size() - kKSDefExtensionLength, kKSDefExtensionLength,
                      kKSDefExtension) == 0;
}

// "~" alone is the home folder and "~/rest" lies inside it; the home folder is that of the
// user the indexer runs as. Any other path, or a home folder that cannot be found, leaves
// the path as it is.
void ExpandHomeFolder(std::u16string& path) {
  if (path.empty() || path[0] != u'~') return;
  if (path.size() > 1 && path[1] != u'/') return;
  try {
    const std::u16string home = KsUTF8ToUTF16(IndexSettingsXML::HomeFolderPath());
    if (!home.empty()) path.replace(0, 1, home);
  } catch (...) {
    // Without a home folder the path stays relative and fails the checks that follow.
  }
}

std::string SortStringOf(const IndexedLocation& location) {
  std::string sortString;
  IndexSettingsXML::BuildSortString(location.SortOrder, location.KSDefID, sortString);
  return sortString;
}

// Reads one "Location" child of a definition's "Locations" into the work location; the
// definition-level fields already there are shared by all of the definition's locations.
void ReadDefinitionLocation(mxml_node_t* element, IndexedLocation& work) {
  XMLHelper::GetConditionalString16(element, "Path", work.Path);
  work.OnlyIndexInsideFolderPatterns.clear();
  work.OnlyIndexFilePatterns.clear();
  // Definition locations never carry ignored folders: those are an administrator's.
  work.IgnoredFolders.clear();
  IndexSettingsXML::ReadStringArrayFromNode(element, "OnlyIndexInsideFolderPatterns", "Pattern",
                                            work.OnlyIndexInsideFolderPatterns);
  IndexSettingsXML::ReadStringArrayFromNode(element, "OnlyIndexFilePatterns", "Pattern",
                                            work.OnlyIndexFilePatterns);
  uint32_t fileTypes = 0xFFFFFFFF;
  XMLHelper::GetUInt(element, "FileTypes", fileTypes);
  work.FileTypes = fileTypes;
  work.LastIndexedFileTypes = fileTypes;
  int32_t invisibleFlags = 0;
  if (!XMLHelper::GetInt(element, "IndexInvisibleFlags", invisibleFlags)) {
    bool invisibleFiles = false;
    XMLHelper::GetConditionalBool(element, "IndexInvisibleFiles", invisibleFiles);
    invisibleFlags = invisibleFiles ? 31 : 2;
  }
  work.IndexInvisibleFlags = invisibleFlags;
  XMLHelper::GetConditionalBool(element, "OnlyIndexFilenameWhenIndexingContent",
                                work.OnlyIndexFilenameWhenIndexingContent);
}

}  // namespace

std::vector<std::string> Indexer::KSDefFolders() const {
  std::string programFolder = KsParentFolder(mProgramPath);
  if (programFolder == "/") programFolder.clear();  // no "//" for a program at the root
  std::vector<std::string> folders{programFolder + kBesideProgramKSDefs};
  for (const char* folder : kSharedKSDefFolders) folders.emplace_back(folder);
  return folders;
}

void Indexer::UpdateSettingsKSDefs(IndexSettings& settings) {
  RemoveKSDefsForInexistantLocations(settings);
  for (const std::string& folder : KSDefFolders()) UpdateSettingsKSDefs(settings, folder);
}

void Indexer::UpdateSettingsKSDefs(IndexSettings& settings, const std::string& folder) {
  if (!KsIsFolder(folder)) return;
  std::vector<std::string> names;
  try {
    names = KsListFolder(folder);  // sorted, so that merges are reproducible
  } catch (...) {
    return;  // a folder that cannot be listed, for whatever reason, holds nothing for us
  }

  for (const std::string& name : names) {
    if (!IsDefinitionFileName(name)) continue;
    const std::string path = KsJoinPath(folder, name);
    // A failing file has no effect at all: not even the older versions it would replace
    // are removed.
    std::vector<IndexedLocation> before;
    bool saved = false;
    try {
      // Only regular files: reading a pipe or a device would block or never end.
      if (!KsDescribePath(path).isRegularFile) continue;
      XMLTree root(XMLHelper::RepairAndExtractRoot(XMLHelper::LoadFile(path), "Config"));
      if (!root.get()) continue;
      mxml_node_t* definition = XMLHelper::GetElement(root.get(), "KestrunFileTypeDefinition");
      if (!definition) continue;

      IndexedLocation work;
      IndexSettingsXML::ReadLocationFromNode(definition, work);
      // Without an identifier the locations could not be told from an administrator's
      // custom ones, nor pruned or replaced later.
      if (work.KSDefID.empty()) continue;
      XMLHelper::GetString16(definition, "Icon", work.IconPath);
      if (mxml_node_t* languages = XMLHelper::GetElement(definition, "Languages")) {
        work.Languages.SetNode(languages, true);
        XMLHelper::CleanupWhiteSpace(work.Languages.GetNode(false));
      }
      mxml_node_t* locations = XMLHelper::GetElement(definition, "Locations");
      if (!locations) continue;

      before = settings.IndexedLocations;
      saved = true;
      bool removedEnabled = false;
      RemoveOlderVersionOfKSDefs(settings, work, removedEnabled);
      if (removedEnabled) work.Enabled = true;  // the administrator wanted this definition
      const bool newerKnown =
          std::any_of(settings.IndexedLocations.begin(), settings.IndexedLocations.end(),
                      [&work](const IndexedLocation& location) {
                        return location.KSDefID == work.KSDefID && location.Version > work.Version;
                      });
      if (newerKnown) continue;

      for (mxml_node_t* element = XMLHelper::GetElement(locations, "Location"); element;
           element = XMLHelper::GetNextTwinElement(element)) {
        ReadDefinitionLocation(element, work);
        AddKSDefIfNewAndValid(settings, work);
      }
    } catch (...) {
      // One broken definition file, whatever it breaks with, must not keep the others
      // out: its own locations are undone and the merge goes on.
      if (saved) settings.IndexedLocations = std::move(before);
    }
  }
}

void Indexer::RemoveKSDefsForInexistantLocations(IndexSettings& settings) {
  std::vector<IndexedLocation>& locations = settings.IndexedLocations;
  for (size_t index = locations.size(); index-- > 0;) {
    const IndexedLocation& location = locations[index];
    if (location.KSDefID.empty()) continue;
    const std::string path = KsUTF16ToUTF8(location.Path);
    const bool folderThere = !path.empty() && KsFileExists(path) && KsIsFolder(path);
    if (!folderThere || !SystemWithinBounds(mSystemVersion, location.MinOS, location.MaxOS)) {
      locations.erase(locations.begin() + std::ptrdiff_t(index));
    }
  }
}

void Indexer::AddKSDefIfNewAndValid(IndexSettings& settings, const IndexedLocation& location) {
  IndexedLocation candidate = location;
  ExpandHomeFolder(candidate.Path);

  std::vector<IndexedLocation>& locations = settings.IndexedLocations;
  for (const IndexedLocation& known : locations) {
    // Known already: the administrator's choice on it (enabled or not) stays.
    if (IndexSettingsXML::IdenticalLocationSignatures(known, candidate)) return;
  }
  if (!SystemWithinBounds(mSystemVersion, candidate.MinOS, candidate.MaxOS)) return;

  try {
    // Locations are full paths; a relative one would depend on the working folder.
    if (candidate.Path.empty() || candidate.Path[0] != u'/') return;
    const std::string path = KsUTF16ToUTF8(candidate.Path);
    if (!KsFileExists(path) || !KsIsFolder(path)) return;

    // Definition locations come first, ordered by sort string; custom locations (empty
    // sort string) follow in the administrator's order. Equal sort strings keep their
    // arrival order.
    const std::string sortString = SortStringOf(candidate);
    auto at = std::find_if(locations.begin(), locations.end(),
                           [&sortString](const IndexedLocation& known) {
                             const std::string knownSort = SortStringOf(known);
                             return knownSort.empty() || knownSort > sortString;
                           });
    locations.insert(at, std::move(candidate));
  } catch (...) {
    // Settings stay as they were: the insertion either happens whole or not at all.
  }
}

bool Indexer::RemoveOlderVersionOfKSDefs(IndexSettings& settings, const IndexedLocation& location,
                                         bool& removedEnabled) {
  removedEnabled = false;
  bool removed = false;
  if (location.KSDefID.empty()) return false;
  std::vector<IndexedLocation>& locations = settings.IndexedLocations;
  for (auto it = locations.begin(); it != locations.end();) {
    if (it->KSDefID != location.KSDefID) {
      ++it;
      continue;
    }
    if (it->Version < location.Version) {
      if (it->Enabled) removedEnabled = true;
      it = locations.erase(it);
      removed = true;
      continue;
    }
    if (!it->Languages.GetNode(false) && location.Languages.GetNode(false)) {
      it->Languages = location.Languages;
    }
    ++it;
  }
  return removed;
}

void Indexer::CleanupDuplicateKSDefs(IndexSettings& settings) {
  std::vector<IndexedLocation>& locations = settings.IndexedLocations;
  for (size_t first = 0; first < locations.size(); ++first) {
    for (size_t later = locations.size(); later-- > first + 1;) {
      if (IndexSettingsXML::IdenticalLocationSignatures(locations[first], locations[later])) {
        locations.erase(locations.begin() + std::ptrdiff_t(later));
      }
    }
  }
}

void Indexer::RemoveDisabledKSDefs(IndexSettings& settings) {
  std::vector<IndexedLocation>& locations = settings.IndexedLocations;
  locations.erase(std::remove_if(locations.begin(), locations.end(),
                                 [](const IndexedLocation& location) {
                                   return !location.KSDefID.empty() && !location.Enabled;
                                 }),
                  locations.end());
}
