/*
 * Checks how StarterSettings answers questions about users, sources and remote access, and how it
 * numbers new sources. Each test fills its own local store, mostly with entries from MakeUser and
 * MakeSource, and compares the answers with fixed values. No state passes between tests, but
 * within one the order counts, because later expectations build on earlier changes to the store.
 */
#include "foundation/StarterSettings.h"

#include <gtest/gtest.h>

namespace {

using User = StarterSettings::User;
using Source = StarterSettings::Source;

User MakeUser(int uid, const char* name, bool admin = false, bool remoteAdmin = false) {
  User user;
  user.UID = uid;
  user.Name = name;
  user.Admin = admin;
  user.RemoteAdmin = remoteAdmin;
  return user;
}

// AnonymousLogin and RunInBackground keep the defaults of Source; the flag test sets them
// afterwards and needs them to start out false.
Source MakeSource(int id, const char* path, bool remote, std::vector<int32_t> uids = {}) {
  Source source;
  source.ID = id;
  source.Path = path;
  source.AllowRemoteConnection = remote;
  source.UserUIDs = std::move(uids);
  return source;
}

TEST(StarterSettingsQueries, EmptyStoreAnswersNothing) {
  StarterSettings store;
  // Zero and the empty string are asked for on purpose: a miss must give nullptr, not a
  // default-valued entry.
  EXPECT_EQ(store.SearchSourceWithID(0), nullptr);
  EXPECT_EQ(store.SearchUserWithName(""), nullptr);
  EXPECT_EQ(store.SearchUserWithUID(0), nullptr);
  EXPECT_FALSE(store.UserAllowedForSource("", ""));
  EXPECT_FALSE(store.HasUsersDefined());
  EXPECT_FALSE(store.HasAnonymousLoginForSource(""));
  EXPECT_FALSE(store.HasAnonymousLoginForAnySource());
  EXPECT_FALSE(store.AllowsRemoteConnectionForAnySourceOrForStarter());
  EXPECT_FALSE(store.AllowsRemoteConnectionForSource(0));
  EXPECT_FALSE(store.HasBackgroundSource());
}

TEST(StarterSettingsQueries, UserAllowedForSource) {
  StarterSettings store;
  store.Users = {MakeUser(1, "ann"), MakeUser(2, "bob"), MakeUser(3, "ann"), MakeUser(4, "Cy")};
  // Sources list UIDs while callers pass names, so a name counts through its user: "Cy" is UID 4,
  // which source 10 lists, whereas "bob" is UID 2, which it does not.
  store.Sources = {MakeSource(10, "/idx/open", true, {1, 4}),
                   MakeSource(11, "/idx/closed", false, {1}),
                   MakeSource(12, "/idx/nobody", true, {}),
                   MakeSource(13, "/idx/open", false, {2})};  // hidden behind the first
  struct Case {
    const char* user;
    const char* path;
    bool allowed;
  } cases[] = {
      {"ann", "/idx/open", true},
      // The first source of a path decides.
      {"bob", "/idx/open", false},
      // Listed, but the source refuses remote use.
      {"ann", "/idx/closed", false},
      // An empty list admits nobody.
      {"ann", "/idx/nobody", false},
      // Names are case-sensitive.
      {"cy", "/idx/open", false},
      {"Cy", "/idx/open", true},
      {"dan", "/idx/open", false},
      {"ann", "/idx/none", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.path);
    EXPECT_EQ(store.UserAllowedForSource(c.user, c.path), c.allowed);
  }
  EXPECT_EQ(store.SearchUserWithName("ann")->UID, 1);  // first of two namesakes
  EXPECT_EQ(store.SearchUserWithUID(3)->Name, "ann");
}

TEST(StarterSettingsQueries, RemoteConnections) {
  StarterSettings store;
  store.Sources = {MakeSource(10, "/a", false), MakeSource(11, "/b", false)};
  // Each user has just one of the two flags, and neither flag alone opens remote access.
  store.Users = {MakeUser(1, "local admin", true, false), MakeUser(2, "remote", false, true)};
  EXPECT_FALSE(store.AllowsRemoteConnectionForAnySourceOrForStarter());
  EXPECT_FALSE(store.AllowsRemoteConnectionForSource(10));

  store.Users.push_back(MakeUser(3, "remote admin", true, true));
  EXPECT_TRUE(store.AllowsRemoteConnectionForAnySourceOrForStarter());
  EXPECT_TRUE(store.AllowsRemoteConnectionForSource(10));
  EXPECT_FALSE(store.AllowsRemoteConnectionForSource(99));  // no such source, even so

  // Without user 3 no remote administrator is left, so the answers below depend on the sources'
  // own flags.
  store.Users.pop_back();
  store.Sources[1].AllowRemoteConnection = true;
  EXPECT_TRUE(store.AllowsRemoteConnectionForAnySourceOrForStarter());
  EXPECT_FALSE(store.AllowsRemoteConnectionForSource(10));
  EXPECT_TRUE(store.AllowsRemoteConnectionForSource(11));
}

TEST(StarterSettingsQueries, AnonymousAndBackgroundFlags) {
  StarterSettings store;
  store.Sources = {MakeSource(10, "/a", false), MakeSource(11, "/b", false),
                   MakeSource(12, "/a", false)};
  store.Sources[2].AnonymousLogin = true;  // hidden behind the first "/a"
  // The search by path stops at source 10, whose flag is unset; the question about any source also
  // sees source 12.
  EXPECT_FALSE(store.HasAnonymousLoginForSource("/a"));
  EXPECT_TRUE(store.HasAnonymousLoginForAnySource());
  store.Sources[1].RunInBackground = true;
  EXPECT_TRUE(store.HasBackgroundSource());
}

TEST(StarterSettingsIdentifiers, StarterIDAndSourceNumbers) {
  StarterSettings store;
  // The low 16 bits hold the source number, so a fresh StarterID must leave them zero.
  EXPECT_EQ(store.StarterID & 0xFFFF, 0);
  store.StarterID = 0x12340000;
  store.HighestSrcID = 5;
  store.NoteSourceID(0x77770123);  // another server's high bits: only the number counts
  EXPECT_EQ(store.HighestSrcID, 0x123);
  store.NoteSourceID(0x12340007);  // never lowers
  EXPECT_EQ(store.HighestSrcID, 0x123);
  // The highest number plus one, 0x124, is joined to the high half of StarterID, 0x12340000.
  EXPECT_EQ(store.NewSourceID(), 0x12340124);
  EXPECT_EQ(store.HighestSrcID, 0x124);
  // A settings file may give an ID with low bits of its own; new IDs still differ.
  store.StarterID = 0x12340003;
  // The low bits of StarterID must be masked off before the number is joined: OR-ing 3 into 0x125
  // and into 0x126 would give 0x127 both times, a duplicate ID.
  EXPECT_EQ(store.NewSourceID(), 0x12340125);
  EXPECT_EQ(store.NewSourceID(), 0x12340126);
}

}  // namespace
