// The server settings calls against a scripted daemon that keeps what each save sends: the
// engine sends the server's document back whole, a new password only as the stored hash,
// and a save that cannot be carried still ends with a failed result.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/EngineTestSupport.h"
#include "client/engine/LoginAnswer.h"

namespace engine_test {
namespace {

// A daemon that logs anyone in as administrator, lists no index, gives its settings
// document and records each document a SetStarterSettings carries.
class SettingsDaemon {
 public:
  explicit SettingsDaemon(std::string settings)
      : mSettings(std::move(settings)),
        mPeer(kStarterWelcome, kStarterVersion,
              [this](CSSLConnection& connection, mxml_node_t* message) {
                return Handle(connection, message);
              }) {}

  uint16_t Port() const { return mPeer.Port(); }
  std::vector<std::string> Saved() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSaved;
  }
  // The administration sub-commands in the order they came.
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCommands;
  }

 private:
  bool Handle(CSSLConnection& connection, mxml_node_t* message) {
    const std::string name(X::GetElementName(message));
    mxml_node_t* reply = StarterLoginAnswer(message);
    if (reply && name == "GetPublicInfos") {
      X::AddString(reply, "SoftwareVersion", "9.1");
      X::AddString(reply, "SoftwareBuildNumber", "build 12");
    } else if (name == "GetSources") {
      reply = X::AddElement(nullptr, "GetSourcesResult");
    } else if (name == "StarterAdmin") {
      mxml_node_t* command = X::GetFirstChildElement(message);
      int32_t tag = 0;
      X::GetInt(command, "Tag", tag);
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mCommands.emplace_back(X::GetElementName(command));
      }
      reply = X::AddElement(nullptr, "StarterAdminResult");
      mxml_node_t* result = X::AddElement(reply, "Result");
      X::AddInt(result, "Tag", tag);
      if (X::GetElementName(command) == std::string("GetStarterSettings")) {
        X::AdoptElement(result, X::LoadString(mSettings));
      } else if (X::GetElementName(command) == std::string("SetStarterSettings")) {
        mxml_node_t* sent = X::GetElement(command, "Settings");
        {
          std::lock_guard<std::mutex> lock(mMutex);
          mSaved.push_back(sent ? X::SaveAllocString(sent) : "");
        }
        X::AddBool(result, "Success", sent != nullptr);
      }
    }
    if (reply) ScriptedPeer::Reply(connection, reply);
    return true;
  }

  std::string mSettings;
  std::mutex mMutex;
  std::vector<std::string> mSaved;
  std::vector<std::string> mCommands;
  ScriptedPeer mPeer;  // last: its thread ends before the members it reads
};

// A server's document as a clear connection gives it: no hash, plus an element this engine
// does not know.
constexpr char kDocument[] =
    "<Settings><Name>Scripted Server</Name><StarterPortRangeFirst>50000</StarterPortRangeFirst>"
    "<StarterPortRangeLast>50000</StarterPortRangeLast><LastUserUID>4</LastUserUID>"
    "<NotKnownHere>kept</NotKnownHere>"
    "<Users><User><UID>4</UID><Name>alice</Name><Admin>true</Admin></User></Users>"
    "<Sources><Source><ID>65537</ID><Kind>1</Kind><Name>Main</Name><Path>/data/Main.ksindex"
    "</Path><UserUIDs><UID>4</UID></UserUIDs></Source></Sources></Settings>";

// The n-th element of that name in a saved document, parsed.
XMLTree Parse(const std::string& text) { return XMLTree(X::LoadString(text)); }

mxml_node_t* UserNamed(mxml_node_t* settings, const std::string& name) {
  for (mxml_node_t* user = X::GetElement(X::GetElement(settings, "Users"), "User"); user;
       user = X::GetNextTwinElement(user)) {
    std::string found;
    if (X::GetString(user, "Name", found) && found == name) return user;
  }
  return nullptr;
}

class ServerSettingsScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    mCenter = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
    mServer = KSAddSource(mCenter, "127.0.0.1", mDaemon.Port(), true, true, false);
    ASSERT_TRUE(WaitForState(mServer, kKSStateConnected));
    mSettings = Describe(mServer).serverSettings;
    ASSERT_TRUE(KSGetServerSettingsWithTimeout(mSettings, kWaitSeconds));
  }
  void TearDown() override { KSReleaseSearchCenter(mCenter); }

  // Saves and gives the document that arrived.
  std::string SaveAndTake() {
    const size_t before = mDaemon.Saved().size();
    const KSCommandTag tag = KSSaveServerSettings(mSettings);
    EXPECT_NE(tag, 0);
    EXPECT_TRUE(KSWaitSpecificServerCommandResultWithTimeout(mSettings, tag, kWaitSeconds));
    const std::vector<std::string> saved = mDaemon.Saved();
    return saved.size() > before ? saved.back() : "";
  }

  SettingsDaemon mDaemon{kDocument};
  KSSearchCenterRef mCenter = nullptr;
  KSSourceRef mServer = nullptr;
  KSServerSettingsRef mSettings = nullptr;
};

TEST_F(ServerSettingsScripted, SaveSendsTheWholeDocumentAndPasswordsOnlyAsTheirHash) {
  const char* version = nullptr;
  const char* build = nullptr;
  KSServerSettingsGetSoftwareVersion(mSettings, &version, &build);
  EXPECT_STREQ(version, "9.1");
  EXPECT_STREQ(build, "build 12");

  KSServerSettingsSetName(mSettings, "Renamed");
  KSServerSettingsSetUser(mSettings, 1, "bob", true, "bob's secret", false, false);
  KSServerSettingsSetCollectionSharing(mSettings, 65537, true, false, true, "guest secret", "", "",
                                       "");
  const std::string sent = SaveAndTake();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.find("secret"), std::string::npos) << sent;
  XMLTree document = Parse(sent);
  std::string text;
  EXPECT_TRUE(X::GetString(document.get(), "NotKnownHere", text));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(X::GetString(document.get(), "Name", text));
  EXPECT_EQ(text, "Renamed");

  // The new user: a UID past the last one, the hash the server keeps.
  mxml_node_t* bob = UserNamed(document.get(), "bob");
  ASSERT_NE(bob, nullptr) << sent;
  int32_t uid = 0;
  EXPECT_TRUE(X::GetInt(bob, "UID", uid));
  EXPECT_EQ(uid, 5);
  EXPECT_TRUE(X::GetString(bob, "PasswordHashSHA3_512", text));
  EXPECT_EQ(text, client_engine::StoredPasswordHash("bob's secret"));
  // The user the server sent without a hash goes back without one, so that it keeps its own.
  mxml_node_t* alice = UserNamed(document.get(), "alice");
  ASSERT_NE(alice, nullptr) << sent;
  EXPECT_EQ(X::GetElement(alice, "PasswordHashSHA3_512"), nullptr);
  EXPECT_EQ(X::GetElement(alice, "Password"), nullptr);
  mxml_node_t* source = X::GetElement(X::GetElement(document.get(), "Sources"), "Source");
  EXPECT_TRUE(X::GetString(source, "AnonymousPasswordHashSHA3_512", text));
  EXPECT_EQ(text, client_engine::StoredPasswordHash("guest secret"));
}

struct RoundTrip {
  const char* what;
  std::function<void(KSServerSettingsRef)> set;
  std::function<std::string(KSServerSettingsRef)> get;
  std::string expected;
};

// Each setter reaches the server's document and reads back from a new engine's copy.
TEST_F(ServerSettingsScripted, EditsOfTheCopyReachTheDocumentSent) {
  const RoundTrip cases[] = {
      {"starter ports", [](KSServerSettingsRef s) { KSServerSettingsSetStarterPortRange(s, 0, 0); },
       [](KSServerSettingsRef s) {
         int32_t first = -1, last = -1;
         KSServerSettingsGetStarterPortRange(s, &first, &last);
         return std::to_string(first) + "-" + std::to_string(last);
       },
       "0-0"},
      {"indexer ports",
       [](KSServerSettingsRef s) { KSServerSettingsSetIndexersPortRange(s, 50001, 50029); },
       [](KSServerSettingsRef s) {
         int32_t first = 0, last = 0;
         KSServerSettingsGetIndexersPortRange(s, &first, &last);
         return std::to_string(first) + "-" + std::to_string(last);
       },
       "50001-50029"},
      {"password change",
       [](KSServerSettingsRef s) { KSServerSettingsSetAllowPasswordChange(s, true); },
       [](KSServerSettingsRef s) {
         return std::string(KSServerSettingsGetAllowPasswordChange(s) ? "yes" : "no");
       },
       "yes"},
      {"encryption",
       [](KSServerSettingsRef s) {
         KSServerSettingsSetEncryptionPassword(s, 65537, true, "key 1");
       },
       [](KSServerSettingsRef s) {
         bool encrypted = false;
         const std::string password = KSServerSettingsGetEncryptionPassword(s, 65537, &encrypted);
         return password + (encrypted ? " on" : " off");
       },
       "key 1 on"},
      {"background and users",
       [](KSServerSettingsRef s) {
         KSServerSettingsSetCollectionBackgroundMode(s, 65537, true);
         KSServerSettingsCollectionSetUserUID(s, 65537, 1, 9);
         KSServerSettingsCollectionRemoveUserUID(s, 65537, 0);
       },
       [](KSServerSettingsRef s) {
         return std::to_string(KSServerSettingsGetCollectionBackgroundMode(s, 65537)) + " " +
                std::to_string(KSServerSettingsCollectionCountUserUIDs(s, 65537)) + " " +
                std::to_string(KSServerSettingsCollectionGetUserUID(s, 65537, 0));
       },
       "1 1 9"},
      {"certificate",
       [](KSServerSettingsRef s) {
         bool changed = false;
         KSServerSettingsSetTLSCertificate(s, "mine", "CERT", "KEY", "phrase", "host.example",
                                           &changed);
         EXPECT_TRUE(changed);
       },
       [](KSServerSettingsRef s) {
         const char *description, *certificate, *key, *passphrase, *host;
         KSServerSettingsGetTLSCertificate(s, &description, &certificate, &key, &passphrase, &host);
         return std::string(description) + certificate + key + passphrase + host;
       },
       "mineCERTKEYphrasehost.example"},
  };
  for (const RoundTrip& trip : cases) {
    SCOPED_TRACE(trip.what);
    trip.set(mSettings);
    const std::string sent = SaveAndTake();
    ASSERT_FALSE(sent.empty());
    // A second engine reads what the first one sent.
    SettingsDaemon replay(sent);
    KSSearchCenterRef other = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
    KSSourceRef server = KSAddSource(other, "127.0.0.1", replay.Port(), true, true, false);
    ASSERT_TRUE(WaitForState(server, kKSStateConnected));
    KSServerSettingsRef copy = Describe(server).serverSettings;
    ASSERT_TRUE(KSGetServerSettingsWithTimeout(copy, kWaitSeconds));
    EXPECT_EQ(trip.get(copy), trip.expected);
    KSReleaseSearchCenter(other);
  }
}

TEST_F(ServerSettingsScripted, CollectionsOfTheCopyByTheirID) {
  const char* name = nullptr;
  KSServerSettingsMakeUniqueCollectionName(mSettings, "Main", &name);
  EXPECT_STREQ(name, "Main 2");
  KSServerSettingsMakeUniqueCollectionName(mSettings, "Other", &name);
  EXPECT_STREQ(name, "Other");
  KSServerSettingsNewCollection(mSettings, "Main 2", "/data/Main 2.ksindex");
  KSServerSettingsMakeUniqueCollectionName(mSettings, "Main", &name);
  EXPECT_STREQ(name, "Main 3");

  const char* path = nullptr;
  EXPECT_TRUE(KSServerSettingsGetCollectionNameAndLocation(mSettings, 65537, &name, &path));
  EXPECT_STREQ(name, "Main");
  EXPECT_STREQ(path, "/data/Main.ksindex");
  EXPECT_FALSE(KSServerSettingsGetCollectionNameAndLocation(mSettings, 3, &name, &path));
  // An index the copy does not list is wrong use for a setter.
  EXPECT_THROW(KSServerSettingsSetCollectionBackgroundMode(mSettings, 3, true),
               HierarchicalException);
  EXPECT_THROW(KSServerSettingsSetUser(mSettings, 7, "x", false, "", false, false),
               HierarchicalException);

  // The new index (no ID yet) goes first; a removal without files stays local until saved.
  KSServerSettingsSetCollectionPositionIndex(mSettings, 65537, 1);
  std::string sent = SaveAndTake();
  XMLTree document = Parse(sent);
  mxml_node_t* first = X::GetElement(X::GetElement(document.get(), "Sources"), "Source");
  std::string text;
  EXPECT_TRUE(X::GetString(first, "Name", text));
  EXPECT_EQ(text, "Main 2");
  EXPECT_EQ(X::GetElement(first, "ID"), nullptr);
  EXPECT_TRUE(KSServerSettingsDeleteCollection(mSettings, 65537, false, kWaitSeconds));
  EXPECT_FALSE(KSServerSettingsDeleteCollection(mSettings, 65537, false, kWaitSeconds));
  KSServerSettingsRemoveUser(mSettings, 0);
  EXPECT_EQ(KSServerSettingsCountUsers(mSettings), 0);
  sent = SaveAndTake();
  EXPECT_EQ(sent.find("65537"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("alice"), std::string::npos) << sent;
}

// This daemon moves nothing (its MovePath has no Success): a save whose move fails sends no
// settings, ends failed, and the next save tries the move again.
TEST_F(ServerSettingsScripted, SaveWithAFailedMoveSendsNoSettings) {
  KSServerSettingsSetCollectionNameAndLocation(mSettings, 65537, "Main", "/data/New.ksindex", true,
                                               true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const size_t before = mDaemon.Commands().size();
    const KSCommandTag tag = KSSaveServerSettings(mSettings);
    EXPECT_FALSE(KSWaitSpecificServerCommandResultWithTimeout(mSettings, tag, kWaitSeconds));
    // The read-back after the save may come in between: it asks for nothing to change.
    std::vector<std::string> commands;
    for (size_t i = before; i < mDaemon.Commands().size(); ++i) {
      if (mDaemon.Commands()[i] != "GetStarterSettings") commands.push_back(mDaemon.Commands()[i]);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"DeletePath", "MovePath", "SetStarterSettings"}));
    ASSERT_FALSE(mDaemon.Saved().empty());
    EXPECT_EQ(mDaemon.Saved().back(), "");
  }
}

TEST(ServerSettingsUnreached, SaveWithoutConnectionEndsFailed) {
  // A port with nothing behind it: the listener is closed at once.
  uint16_t port = 0;
  {
    CSSLConnection listener;
    port = listener.Listen(false, 0, 0, 1);
  }
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  KSSourceRef server = KSAddSource(center, "127.0.0.1", port, false, true, false);
  KSServerSettingsRef settings = Describe(server).serverSettings;
  EXPECT_EQ(KSValidateServer(settings), settings);
  EXPECT_EQ(KSValidateServer(nullptr), nullptr);
  KSServerSettingsSetName(settings, "never sent");
  const KSCommandTag tag = KSSaveServerSettings(settings);
  EXPECT_NE(tag, 0);
  EXPECT_FALSE(KSWaitSpecificServerCommandResultWithTimeout(settings, tag, 1));
  bool found = false, succeeded = true;
  ASSERT_TRUE(WaitUntil([&] {
    KSIdle(center);
    KSServerSettingsRef from = nullptr;
    KSCommandTag got = 0;
    bool ok = true;
    while (KSGetNextServerCommandResult(center, &from, &got, &ok)) {
      if (from == settings && got == tag) {
        found = true;
        succeeded = ok;
      }
    }
    return found;
  }));
  EXPECT_FALSE(succeeded);
  // The blocking forms give up as soon as the request cannot be carried.
  bool allowed = true;
  EXPECT_FALSE(KSServerSettingsCheckNewCollectionLocation(settings, 1, "/x/y.ksindex", &allowed,
                                                          nullptr, nullptr, 1));
  KSReleaseSearchCenter(center);
}

}  // namespace
}  // namespace engine_test
