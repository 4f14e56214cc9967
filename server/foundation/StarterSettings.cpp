/*
 * Answers questions about the users and sources held in memory and hands out source IDs. The
 * queries are linear scans in which the first match wins, so vector order decides between
 * duplicates. Source access joins the two vectors: a user name is resolved to a UID, which is then
 * looked up in the source's UserUIDs. IDs combine a per-store high half from StarterID with a
 * counter in the low half, and the counter must be told of IDs that come from elsewhere before new
 * ones are drawn.
 */
#include "foundation/StarterSettings.h"

#include <algorithm>
#include <string>

#include "runtime/CDateTime.h"
#include "runtime/CRandom.h"
#include "runtime/ProcessServices.h"

// The random StarterID has its low 16 bits clear, leaving room for source numbers. The services
// are wrapped in lambdas so that SetServices can swap them.
StarterSettings::StarterSettings()
    : StarterID(int32_t(CRandom::UInt32() & 0xFFFF0000u)),
      mServices{[] { return CDateTime::CurrentSeconds(); }, [] { return KsHostName(); },
                [] { return KsProcessID(); }, [] { return KsBootTime(); }} {}

StarterSettings::Source* StarterSettings::SearchSourceWithID(int id) {
  for (auto& source : Sources) {
    if (source.ID == id) return &source;
  }
  return nullptr;
}

StarterSettings::User* StarterSettings::SearchUserWithName(const std::string& name) {
  for (auto& user : Users) {
    if (user.Name == name) return &user;
  }
  return nullptr;
}

StarterSettings::User* StarterSettings::SearchUserWithUID(int uid) {
  for (auto& user : Users) {
    if (user.UID == uid) return &user;
  }
  return nullptr;
}

namespace {

// A template so that const queries get a const iterator and SearchSourceWithPath a mutable one.
template <class Range>
auto FirstWithPath(Range& sources, const std::string& path) {
  return std::find_if(sources.begin(), sources.end(),
                      [&](const auto& source) { return source.Path == path; });
}

}  // namespace

bool StarterSettings::UserAllowedForSource(const std::string& userName,
                                           const std::string& sourcePath) const {
  auto source = FirstWithPath(Sources, sourcePath);
  if (source == Sources.end() || !source->AllowRemoteConnection) return false;
  auto user =
      std::find_if(Users.begin(), Users.end(), [&](const User& u) { return u.Name == userName; });
  // An empty UID list admits nobody, not everybody; the Admin flag gives no exemption here.
  if (user == Users.end() || source->UserUIDs.empty()) return false;
  return std::find(source->UserUIDs.begin(), source->UserUIDs.end(), user->UID) !=
         source->UserUIDs.end();
}

bool StarterSettings::HasAnonymousLoginForSource(const std::string& sourcePath) const {
  auto source = FirstWithPath(Sources, sourcePath);
  return source != Sources.end() && source->AnonymousLogin;
}

// The path lookups below serve the indexer when a query client asks how to log in. Paths are
// compared byte for byte: the index path is the very text the settings gave the indexer at
// launch, so any normalisation here could only pair an index with another index's source.
StarterSettings::Source* StarterSettings::SearchSourceWithPath(const std::string& path) {
  auto source = FirstWithPath(Sources, path);
  return source == Sources.end() ? nullptr : &*source;
}

bool StarterSettings::HasUsersDefinedForSource(const std::string& path) const {
  auto source = FirstWithPath(Sources, path);
  return source != Sources.end() && !source->UserUIDs.empty();
}

bool StarterSettings::HasAdminUsersDefined() const {
  return std::any_of(Users.begin(), Users.end(), [](const User& user) { return user.Admin; });
}

bool StarterSettings::HasAnonymousLoginForAnySource() const {
  return std::any_of(Sources.begin(), Sources.end(),
                     [](const Source& s) { return s.AnonymousLogin; });
}

namespace {

bool HasRemoteAdministrator(const std::vector<StarterSettings::User>& users) {
  // Both flags are required: RemoteAdmin on a user without Admin counts for nothing.
  return std::any_of(users.begin(), users.end(),
                     [](const StarterSettings::User& u) { return u.Admin && u.RemoteAdmin; });
}

}  // namespace

bool StarterSettings::AllowsRemoteConnectionForAnySourceOrForStarter() const {
  return std::any_of(Sources.begin(), Sources.end(),
                     [](const Source& s) { return s.AllowRemoteConnection; }) ||
         HasRemoteAdministrator(Users);
}

bool StarterSettings::AllowsRemoteConnectionForSource(int id) const {
  auto source =
      std::find_if(Sources.begin(), Sources.end(), [&](const Source& s) { return s.ID == id; });
  // An unknown ID is refused before administrators are considered, so a remote administrator opens
  // known sources only.
  if (source == Sources.end()) return false;
  return source->AllowRemoteConnection || HasRemoteAdministrator(Users);
}

bool StarterSettings::HasBackgroundSource() const {
  return std::any_of(Sources.begin(), Sources.end(),
                     [](const Source& s) { return s.RunInBackground; });
}

int32_t StarterSettings::NewSourceID() {
  // With StarterID 0x12340007 and HighestSrcID 4, the result is 0x12340005; unmasked, 7 | 5 would
  // give 0x12340007 instead.
  ++HighestSrcID;
  // A StarterID read from a file may carry low bits, which would make several numbers give
  // the same ID: the numbers own the low half.
  return int32_t(uint32_t(StarterID) & 0xFFFF0000u) | HighestSrcID;
}

void StarterSettings::NoteSourceID(int32_t id) {
  // The high half is dropped, so an ID made under another StarterID also counts: 0x56780009 raises
  // a counter of 5 to 9, and the next new number is 10.
  const int32_t number = id & 0xFFFF;
  if (number > HighestSrcID) HighestSrcID = number;
}
