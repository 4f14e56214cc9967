// Read-only questions the indexer asks its copy of the server settings when a query client
// asks how to log in. Paths are compared byte for byte: the index path is the very text the
// settings gave the indexer at launch, so any normalisation here could only pair an index
// with another index's source.
#include <algorithm>
#include <string>

#include "foundation/StarterSettings.h"

StarterSettings::Source* StarterSettings::SearchSourceWithPath(const std::string& path) {
  auto source = std::find_if(Sources.begin(), Sources.end(),
                             [&](const Source& candidate) { return candidate.Path == path; });
  return source == Sources.end() ? nullptr : &*source;
}

bool StarterSettings::HasAdminUsersDefined() const {
  return std::any_of(Users.begin(), Users.end(), [](const User& user) { return user.Admin; });
}

bool StarterSettings::HasUsersDefinedForSource(const std::string& path) const {
  auto source = std::find_if(Sources.begin(), Sources.end(),
                             [&](const Source& candidate) { return candidate.Path == path; });
  return source != Sources.end() && !source->UserUIDs.empty();
}
