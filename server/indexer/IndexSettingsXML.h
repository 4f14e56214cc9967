// The XML forms of the index settings records: the "IndexSettings" and "Location" elements
// of the Config file and of the settings snapshot, string lists, system version texts,
// location signatures and the sort string of definitions. No indexer state is used, so
// any thread may call these on its own records.
//
// Reading is tolerant: every element is optional, and an absent one either keeps the stored
// value or gives the documented default. A failure of the XML or crypto services reaches
// the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indexer/IndexSettings.h"
#include "xml/XMLTreeHolder.h"

namespace IndexSettingsXML {

// A new standalone "IndexSettings" element; configForm writes paths in the home folder
// with a leading "~" (the Config file), otherwise full paths (the snapshot).
XMLTree ExportSettings(const IndexSettings& settings, bool configForm);
// Reads the "IndexSettings" child of node into settings; true when it carried a location
// list ("IndexedLocations" or the older "IndexedFolders"), even an empty one.
bool ImportSettings(mxml_node_t* node, IndexSettings& settings);
void WriteLocationToNode(mxml_node_t* element, const IndexedLocation& location, bool configForm);
void ReadLocationFromNode(mxml_node_t* element, IndexedLocation& location);
void WriteStringArrayToNode(mxml_node_t* node, const char* listName, const char* itemName,
                            const std::vector<std::u16string>& strings);
bool ReadStringArrayFromNode(mxml_node_t* node, const char* listName, const char* itemName,
                             std::vector<std::u16string>& strings);
void ParseVersion(const std::string& text, bool maximum, OSVersion& version);
void LocationForPath(const std::u16string& path, uint32_t fileTypes, int32_t invisibleFlags,
                     bool nameOnly, IndexedLocation& location);
void GetLocationSignatures(const IndexedLocation& location, std::u16string& signature);
bool IdenticalLocationSignatures(const IndexedLocation& a, const IndexedLocation& b);
void BuildSortString(const std::string& sortOrder, const std::string& ksDefID, std::string& result);
// Removes from an "IndexSettings" element what a peer could decrypt (the archive action
// password), for a copy sent over a connection that is neither TLS nor local.
void RemoveSettingsSecrets(mxml_node_t* indexSettings);
// The home folder path that the Config form shortens to "~" (the user the indexer runs
// as), as the standard home folder gives it at the time of the call.
std::string HomeFolderPath();

}  // namespace IndexSettingsXML
