// The settings questions behind the login type: which source is this index's, whether it
// lists users, whether any administrator exists. Paths are matched byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/StarterSettings.h"

namespace {

StarterSettings::Source MakeSource(int32_t id, const std::string& path,
                                   std::vector<int32_t> users) {
  StarterSettings::Source source;
  source.ID = id;
  source.Path = path;
  source.UserUIDs = std::move(users);
  return source;
}

StarterSettings SettingsWithSources() {
  StarterSettings settings;
  settings.Sources = {
      MakeSource(1, "/Volumes/Data/Index A.kestrun", {}),
      MakeSource(2, "/Volumes/Data/Index B.kestrun", {7}),
      // A second source with the first one's path: only the first counts.
      MakeSource(3, "/Volumes/Data/Index A.kestrun", {8}),
      MakeSource(4, "/Volumes/Data/Caf\xC3\xA9.kestrun", {9}),  // precomposed e-acute
  };
  return settings;
}

TEST(SettingsQueriesTest, SourcesAreFoundByTheirExactPathOnly) {
  struct Case {
    const char* path;
    int32_t id;  // the source found; 0: none
    bool usersDefined;
  };
  const Case cases[] = {
      {"/Volumes/Data/Index A.kestrun", 1, false},  // the first of two with that path
      {"/Volumes/Data/Index B.kestrun", 2, true},
      {"/Volumes/Data/Index B.kestrun/", 0, false},  // a trailing slash is another path
      {"/volumes/data/index b.kestrun", 0, false},   // so is another case
      {"/Volumes/Data//Index B.kestrun", 0, false},
      {"/Volumes/Data/Cafe\xCC\x81.kestrun", 0, false},  // decomposed: other bytes
      {"/Volumes/Data/Caf\xC3\xA9.kestrun", 4, true},
      {"", 0, false},
  };
  StarterSettings settings = SettingsWithSources();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    StarterSettings::Source* found = settings.SearchSourceWithPath(c.path);
    if (c.id == 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->ID, c.id);
      EXPECT_EQ(found, &settings.Sources[size_t(c.id - 1)]) << "a pointer into the store";
    }
    EXPECT_EQ(settings.HasUsersDefinedForSource(c.path), c.usersDefined);
  }
}

TEST(SettingsQueriesTest, AdministratorsAreThoseWithTheAdminFlag) {
  StarterSettings settings;
  EXPECT_FALSE(settings.HasAdminUsersDefined()) << "no users at all";
  StarterSettings::User user;
  user.Name = "reader";
  user.RemoteAdmin = true;  // remote rights without the administrator flag grant nothing
  settings.Users.push_back(user);
  EXPECT_FALSE(settings.HasAdminUsersDefined());
  user.Name = "admin";
  user.Admin = true;
  user.RemoteAdmin = false;
  settings.Users.push_back(user);
  EXPECT_TRUE(settings.HasAdminUsersDefined());
}

}  // namespace
