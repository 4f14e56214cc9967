// What the indexer thread does with the items the crawler reports: the per-file decision
// (to come) and the folders the crawler could not read.
//
// Threads: the indexer thread only.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "indexer/Indexer.h"
#include "xml/XMLHelper.h"

namespace {

// System folders whose refusals are the system's business, not the administrator's: they
// are never listed.
constexpr std::array<std::string_view, 2> kIgnoredPrivilegeErrorPrefixes = {
    "/private/var/", "/System/Library/Templates/"};

}  // namespace

void Indexer::HandlePrivilegeError(mxml_node_t* element) {
  std::string path;
  if (!XMLHelper::GetString(element, "Path", path)) return;
  for (std::string_view prefix : kIgnoredPrivilegeErrorPrefixes) {
    if (path.starts_with(prefix)) return;
  }
  if (std::find(mPathsHavingPrivilegeError.begin(), mPathsHavingPrivilegeError.end(), path) !=
      mPathsHavingPrivilegeError.end()) {
    return;
  }
  mPathsHavingPrivilegeError.push_back(path);
  WriteConfigFile(true);
}
