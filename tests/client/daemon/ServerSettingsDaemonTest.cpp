// The server settings calls against the real daemon: what one engine saves a new engine
// reads back after the daemon restarted, a new user logs in with the password it was given,
// an index is added, moved with its package and deleted with its files; and ks-admin's
// server and users commands.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

#include "client/daemon/DaemonFixture.h"

namespace engine_test {
namespace {

// A second account, absent until the restart test saves it. Logging in with it later shows that
// the daemon itself kept the name and password.
constexpr char kEditor[] = "editor";
constexpr char kEditorPassword[] = "editor pass";

// True for a file or a folder alike. Any failure of stat counts as absent, so a path under a
// missing parent gives false too.
bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Each test gets its own fixture from gtest, hence its own daemon and home. Open hands the center
// back through its parameter even when it returns null, and the test that called it releases it.
class ServerSettingsDaemon : public ClientEngineDaemon {
 protected:
  // A search center logged in to the local starter, connected, with the server's settings.
  KSServerSettingsRef Open(KSSearchCenterRef& center, const char* user, const char* password) {
    KSSourceRef local = nullptr;
    center = LocalCenter(local, user, password);
    KSConnectSource(local, true, false);
    // The settings handle is taken from the source only once it is connected. The timed read must
    // then succeed as well, so a test starts from settings the daemon has answered with, not from
    // an unfilled copy.
    if (!WaitForState(local, kKSStateConnected)) return nullptr;
    KSServerSettingsRef settings = Describe(local).serverSettings;
    if (!settings || !KSGetServerSettingsWithTimeout(settings, kWaitSeconds)) return nullptr;
    return settings;
  }

  // The index source of that name, once the server lists it.
  static KSSourceRef WaitForIndex(KSSearchCenterRef center, const std::string& name) {
    // Every poll scans the list again from the start, since sources may be added between polls.
    // The result stays null when the wait runs out.
    KSSourceRef found = nullptr;
    WaitUntil([&] {
      for (int32_t i = 0; i < KSCountSources(center); ++i) {
        KSSourceRef source = KSGetSourceAt(center, i);
        const KSSourceInfos infos = Describe(source);
        // The name alone is not enough: an entry whose collectionID is still 0 is passed over,
        // because callers use that ID to address the index in the server settings.
        if (infos.kind == kKSSourceIndex && name == infos.name && infos.collectionID != 0) {
          found = source;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// One user as read back from the settings. The name is a string of its own, so it stays usable
// whatever later calls do with the engine's text.
struct UserSeen {
  int32_t uid = 0;
  std::string name;
  bool hasPassword = false, admin = false, remoteAdmin = false;
};

std::vector<UserSeen> Users(KSServerSettingsRef settings) {
  std::vector<UserSeen> users;
  for (int32_t i = 0; i < KSServerSettingsCountUsers(settings); ++i) {
    UserSeen user;
    const char* name = nullptr;
    // EXPECT rather than ASSERT, as gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns a vector.
    EXPECT_TRUE(KSServerSettingsGetUser(settings, uint32_t(i), &user.uid, &name, &user.hasPassword,
                                        &user.admin, &user.remoteAdmin, nullptr));
    user.name = name;
    users.push_back(user);
  }
  return users;
}

TEST_F(ServerSettingsDaemon, SavedSettingsAndUserOutliveARestart) {
  KSSearchCenterRef center = nullptr;
  KSServerSettingsRef settings = Open(center, kAdmin, kPassword);
  ASSERT_NE(settings, nullptr);
  const char* version = nullptr;
  KSServerSettingsGetSoftwareVersion(settings, &version, nullptr);
  EXPECT_TRUE(std::regex_match(std::string(version), std::regex("[0-9]+\\.[0-9]+.*"))) << version;
  // Users are addressed by position, so the count is also the first free position. With one user
  // at the start, the new one is set at position 1 and two are expected after the restart.
  const int32_t usersBefore = KSServerSettingsCountUsers(settings);
  ASSERT_GE(usersBefore, 1);

  KSServerSettingsSetName(settings, "Restarted Server");
  KSServerSettingsSetAllowPasswordChange(settings, true);
  KSServerSettingsSetIndexersPortRange(settings, 0, 0);
  KSServerSettingsSetUser(settings, uint32_t(usersBefore), kEditor, true, kEditorPassword, true,
                          false);
  // The setters above are sent by this save. Waiting for the result of its own tag keeps the
  // center alive, and the daemon running, until the save is confirmed.
  const KSCommandTag tag = KSSaveServerSettings(settings);
  ASSERT_TRUE(KSWaitSpecificServerCommandResultWithTimeout(settings, tag, kWaitSeconds));
  KSReleaseSearchCenter(center);

  // The first daemon has to be down before another starts on the same private home. The new one
  // can know the saved values only from what the first left there.
  mDaemon.Stop();
  DaemonProcess restarted(mHome);
  ASSERT_NE(restarted.WaitServing(), 0);

  // The new user logs in with its password, as an administrator, and reads what was saved.
  settings = Open(center, kEditor, kEditorPassword);
  ASSERT_NE(settings, nullptr) << "the new user could not log in after the restart";
  EXPECT_STREQ(KSServerSettingsGetName(settings), "Restarted Server");
  EXPECT_TRUE(KSServerSettingsGetAllowPasswordChange(settings));
  const std::vector<UserSeen> users = Users(settings);
  ASSERT_EQ(users.size(), size_t(usersBefore) + 1);
  // The new user was added behind the existing ones, so it is expected last.
  const UserSeen& editor = users.back();
  EXPECT_EQ(editor.name, kEditor);
  EXPECT_TRUE(editor.admin);
  EXPECT_FALSE(editor.remoteAdmin);
  EXPECT_TRUE(editor.hasPassword);
  // Checks every user but the last against the new one: the server must not give out a uid twice.
  // Writing i + 1 on the left avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < users.size(); ++i) EXPECT_NE(users[i].uid, editor.uid);
  KSReleaseSearchCenter(center);
}

TEST_F(ServerSettingsDaemon, IndexAddedMovedWithItsPackageAndDeletedWithItsFiles) {
  const std::string from = mHome.Root() + "/Old.ksindex";
  const std::string to = mHome.Root() + "/Moved.ksindex";
  ASSERT_EQ(::mkdir(from.c_str(), 0700), 0);
  // The marker makes the move and the deletion visible on disk. The temporary stream closes at the
  // end of the statement, so the file is complete before the daemon hears of the folder.
  std::ofstream(from + "/marker") << "index data";

  KSSearchCenterRef center = nullptr;
  KSServerSettingsRef settings = Open(center, kAdmin, kPassword);
  ASSERT_NE(settings, nullptr);
  KSServerSettingsNewCollection(settings, "Old", from.c_str());
  ASSERT_TRUE(KSWaitSpecificServerCommandResultWithTimeout(settings, KSSaveServerSettings(settings),
                                                           kWaitSeconds));
  KSSourceRef index = WaitForIndex(center, "Old");
  ASSERT_NE(index, nullptr);
  // The ID, not the name or path, identifies the index from here on, since both of those change
  // below.
  const int32_t id = Describe(index).collectionID;
  // The copy was read back after the save: the new index has the server's ID there too.
  ASSERT_TRUE(WaitUntil([&] {
    // With null for both results the call only tells whether the copy knows this ID.
    return KSServerSettingsGetCollectionNameAndLocation(settings, id, nullptr, nullptr);
  }));

  // The index's settings in the server's list, as the daemon keeps them: it decrypts what
  // the engine encrypted, and encrypts it again when it sends the settings.
  KSServerSettingsSetEncryptionPassword(settings, id, true, "index secret");
  KSServerSettingsSetCollectionBackgroundMode(settings, id, true);
  KSServerSettingsSetCollectionSharing(settings, id, true, false, true, "guest secret", "/srv",
                                       "Volume", "smb://host/Volume");
  KSServerSettingsCollectionSetUserUID(settings, id, 0, 1);
  ASSERT_TRUE(KSWaitSpecificServerCommandResultWithTimeout(settings, KSSaveServerSettings(settings),
                                                           kWaitSeconds));
  // The read replaces the copy with what the daemon now holds.
  ASSERT_TRUE(KSGetServerSettingsWithTimeout(settings, kWaitSeconds));
  KSServerSettingsRef read = settings;
  // Each flag starts as the opposite of what is expected, so a call that left one untouched would
  // fail the test.
  bool encrypted = false, shared = false, usersOnly = true, hasPassword = false;
  EXPECT_STREQ(KSServerSettingsGetEncryptionPassword(read, id, &encrypted), "index secret");
  EXPECT_TRUE(encrypted);
  EXPECT_TRUE(KSServerSettingsGetCollectionBackgroundMode(read, id));
  const char *folder = nullptr, *volume = nullptr, *url = nullptr;
  // The guest password is not read back as text, only as the flag that there is one.
  ASSERT_TRUE(KSServerSettingsGetCollectionSharing(read, id, &shared, &usersOnly, &hasPassword,
                                                   &folder, &volume, &url));
  EXPECT_TRUE(shared);
  EXPECT_FALSE(usersOnly);
  EXPECT_TRUE(hasPassword);
  EXPECT_EQ(std::string(folder) + "|" + volume + "|" + url, "/srv|Volume|smb://host/Volume");
  ASSERT_EQ(KSServerSettingsCollectionCountUserUIDs(read, id), 1);
  EXPECT_EQ(KSServerSettingsCollectionGetUserUID(read, id, 0), 1);

  // Again the opposites of the expected answers. The second check below starts with allowed at
  // true, so it must actually be set to false for a path whose parent folder does not exist.
  bool allowed = false, move = false, exists = true;
  ASSERT_TRUE(KSServerSettingsCheckNewCollectionLocation(settings, id, to.c_str(), &allowed, &move,
                                                         &exists, kWaitSeconds));
  EXPECT_TRUE(allowed);
  EXPECT_TRUE(move);
  EXPECT_FALSE(exists);
  ASSERT_TRUE(KSServerSettingsCheckNewCollectionLocation(
      settings, id, (mHome.Root() + "/no such folder/x.ksindex").c_str(), &allowed, &move, &exists,
      kWaitSeconds));
  EXPECT_FALSE(allowed);

  KSServerSettingsSetCollectionNameAndLocation(settings, id, "Moved", to.c_str(), move, false);
  ASSERT_TRUE(KSWaitSpecificServerCommandResultWithTimeout(settings, KSSaveServerSettings(settings),
                                                           kWaitSeconds));
  // The marker at the new path and nothing at the old one together tell a move from a copy or from
  // a new, empty index.
  EXPECT_TRUE(Exists(to + "/marker"));
  EXPECT_FALSE(Exists(from));
  ASSERT_TRUE(KSGetServerSettingsWithTimeout(settings, kWaitSeconds));
  const char* name = nullptr;
  const char* path = nullptr;
  ASSERT_TRUE(KSServerSettingsGetCollectionNameAndLocation(settings, id, &name, &path));
  EXPECT_STREQ(name, "Moved");
  EXPECT_EQ(path, to);

  ASSERT_TRUE(KSServerSettingsDeleteCollection(settings, id, true, kWaitSeconds));
  // The files are gone as soon as the deletion returns, before the settings are saved. The save
  // and the fresh read that follow check the other half, that the daemon's list no longer has the
  // ID.
  EXPECT_FALSE(Exists(to));
  ASSERT_TRUE(KSWaitSpecificServerCommandResultWithTimeout(settings, KSSaveServerSettings(settings),
                                                           kWaitSeconds));
  ASSERT_TRUE(KSGetServerSettingsWithTimeout(settings, kWaitSeconds));
  EXPECT_FALSE(KSServerSettingsGetCollectionNameAndLocation(settings, id, nullptr, nullptr));
  KSReleaseSearchCenter(center);
}

TEST_F(ServerSettingsDaemon, EmptyCertificateAsksForANewSelfSignedOne) {
  KSSearchCenterRef center = nullptr;
  KSServerSettingsRef settings = Open(center, kAdmin, kPassword);
  ASSERT_NE(settings, nullptr);
  const char* certificate = nullptr;
  KSServerSettingsGetTLSCertificate(settings, nullptr, &certificate, nullptr, nullptr, nullptr);
  // Copied, because the pointer is overwritten by the second read and the old text is still needed
  // for comparison.
  const std::string before = certificate;
  bool changed = false;
  KSServerSettingsSetTLSCertificate(settings, "", "", "", "", "", &changed);
  // Clearing counts as a change only if there was a certificate: empty over empty must report
  // false.
  EXPECT_EQ(changed, !before.empty());
  ASSERT_TRUE(KSWaitSpecificServerCommandResultWithTimeout(settings, KSSaveServerSettings(settings),
                                                           kWaitSeconds));
  ASSERT_TRUE(KSGetServerSettingsWithTimeout(settings, kWaitSeconds));
  const char* description = nullptr;
  const char* key = nullptr;
  KSServerSettingsGetTLSCertificate(settings, &description, &certificate, &key, nullptr, nullptr);
  EXPECT_NE(std::string(certificate).find("BEGIN CERTIFICATE"), std::string::npos);
  // Compares the texts, not the pointers, as one side is a std::string. It shows that an earlier
  // certificate was replaced and not merely sent back.
  EXPECT_NE(certificate, before);
  // This machine gets the key; the description says what the daemon made.
  EXPECT_NE(std::string(key), "");
  EXPECT_NE(std::string(description), "");
  KSReleaseSearchCenter(center);
}

struct AdminCase {
  const char* arguments;
  int status;
  // It must match to the last character, so the final newline belongs in the pattern. A dot does
  // not match a newline in std::regex, hence (.|\n)* where the text does not matter.
  const char* output;  // a regular expression for the whole output
};

TEST_F(ServerSettingsDaemon, AdminServerAndUsersCommands) {
  const std::string prefix = "--local --user admin --password-stdin ";
  // The order counts: a get row expects what the set row before it stored. As each row is a
  // separate ks-admin run, the value must come back from the daemon. The users row lets other
  // users stand before or after admin, and the reversed range 9-1 must be refused.
  const AdminCase cases[] = {
      {"server set name 'Set By Admin'", 0, "Set By Admin\n"},
      {"server get name", 0, "Set By Admin\n"},
      {"server set allow-password-change true", 0, "true\n"},
      {"server get allow-password-change", 0, "true\n"},
      {"server set indexer-ports 0", 0, "0-0\n"},
      {"server get starter-ports", 0, "[0-9]+-[0-9]+\n"},
      {"server get version", 0, "[0-9]+\\.[0-9]+[^\t\n]*\tbuild [0-9]+\n"},
      {"users", 0, "(.*\n)*admin\ttrue\t(true|false)\n(.*\n)*"},
      {"server set version 9", 1, "(.|\n)*"},
      {"server set indexer-ports 9-1", 1, "(.|\n)*bad value(.|\n)*"},
      {"server get colour", 1, "(.|\n)*"},
  };
  for (const AdminCase& run : cases) {
    SCOPED_TRACE(run.arguments);
    const auto [status, out] = RunAdmin(prefix + run.arguments);
    EXPECT_EQ(status, run.status) << out;
    EXPECT_TRUE(std::regex_match(out, std::regex(run.output))) << out;
  }
  // A wrong password fails with its reason.
  const auto [status, out] = RunAdmin(prefix + "users", "wrong");
  // The exit status is the same 1 as for a bad argument, so the reason in the output is what tells
  // a refused login apart.
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("reason 5: "), std::string::npos) << out;
}

}  // namespace
}  // namespace engine_test
