// An index's settings against a scripted index: how the engine reads locations it did not
// make (predefined ones, older forms), and what it sends back: everything it did not edit,
// unchanged, and the archive password never in clear.
#include <map>
#include <string>

#include "client/EngineTestSupport.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"

namespace engine_test {
namespace {

// The settings the scripted index answers GetSettings with.
constexpr char kSettings[] =
    "<IndexSettings><StoreContents>false</StoreContents><IndexedLocations>"
    "<Location><Enabled>true</Enabled><SortOrder>b</SortOrder><KSDefID>com.example.notes</KSDefID>"
    "<Version>3</Version><Languages>"
    "<Language><Code>fr</Code><Name>Notes FR</Name><Comments>des notes</Comments></Language>"
    "<Language><Code>en</Code><Name>Notes</Name><Comments>Plain notes</Comments></Language>"
    "</Languages><IconPath>/icons/notes.png</IconPath><Path>/home/u/Notes</Path>"
    "<OnlyIndexFilePatterns><Pattern>*.note</Pattern></OnlyIndexFilePatterns>"
    "<FileTypes>31</FileTypes><IndexInvisibleFiles>true</IndexInvisibleFiles></Location>"
    "<Location><Enabled>false</Enabled><KSDefID></KSDefID><Path>/data</Path>"
    "<IgnoredFolders><Path>/data/tmp</Path><Path>/data/old</Path></IgnoredFolders>"
    "<FileTypes>7</FileTypes><IndexInvisibleFlags>6</IndexInvisibleFlags>"
    "<OnlyIndexFilenameWhenIndexingContent>true</OnlyIndexFilenameWhenIndexingContent>"
    "<CustomLocationVersion>1</CustomLocationVersion></Location>"
    "</IndexedLocations><IgnoredFilesNewChangeCount>4</IgnoredFilesNewChangeCount>"
    "<IgnoredFilesOldChangeCount>2</IgnoredFilesOldChangeCount>"
    "<Archive><ArchiveAction>1000</ArchiveAction><ArchiveActionServer>ftp.example.org"
    "</ArchiveActionServer><ArchiveActionPasswordAES256>HELD-FORM</ArchiveActionPasswordAES256>"
    "</Archive><FutureSetting>kept</FutureSetting></IndexSettings>";

// A stand-in index on a loopback port: the query greeting, its information, any login as
// administrator, and KestrunAdmin's GetSettings (kSettings) and SetSettings (kept).
class ScriptedIndex {
 public:
  // The peer's thread starts inside the constructor of mPeer and may call Handle before this
  // constructor returns. The mutex and the text are declared earlier, so they are ready by then.
  ScriptedIndex()
      : mPeer(kIndexWelcome, kIndexVersion,
              [this](CSSLConnection& connection, mxml_node_t* message) {
                return Handle(connection, message);
              }) {}

  uint16_t Port() const { return mPeer.Port(); }
  // The IndexSettings of the last SetSettings, as text; empty before one came.
  std::string Sent() {
    // The text is written on the peer's thread, so the test gets a copy made under the lock.
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent;
  }

 private:
  // Answers the information request and the login first, then the first command of an
  // administration message. Other messages get no answer, and the connection stays open in every
  // case.
  bool Handle(CSSLConnection& connection, mxml_node_t* message) {
    if (mxml_node_t* reply = IndexLoginAnswer(message)) {
      ScriptedPeer::Reply(connection, reply);
    } else if (X::GetElementName(message) == std::string("KestrunAdmin")) {
      mxml_node_t* request = X::GetFirstChildElement(message);
      const std::string requestName(X::GetElementName(request));
      int32_t tag = 0;
      // The tag is sent back in the result so that the engine can match it to its request. It
      // stays 0 if the request has none.
      X::GetInt(request, "Tag", tag);
      mxml_node_t* reply = X::AddElement(nullptr, "KestrunAdminResult");
      mxml_node_t* result = X::AddElement(reply, "Result");
      X::AddInt(result, "Tag", tag);
      X::AddBool(result, "Success", true);
      if (requestName == "GetSettings") {
        // The text is parsed anew for each request, because the resulting tree becomes part of
        // that reply.
        X::AdoptElement(result, X::LoadString(kSettings));
      } else if (requestName == "SetSettings") {
        std::lock_guard<std::mutex> lock(mMutex);
        // Kept before the reply goes out, so whoever has seen the command succeed finds the text
        // in Sent. Compact text lets the tests search for whole elements without regard to line
        // breaks.
        mSent = X::SaveCompactText(X::GetElement(request, "IndexSettings"));
      }
      ScriptedPeer::Reply(connection, reply);
    }
    return true;
  }

  std::mutex mMutex;
  std::string mSent;
  ScriptedPeer mPeer;  // last: its thread ends before the members it reads
};

class CollectionSettingsScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the engine connects: the daemon names the query port in its source list,
    // and without it the engine would not be led to the scripted index.
    mDaemon.ListIndexQueryPort(mIndex.Port());
    mCenter = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
    KSSourceRef server = KSAddSource(mCenter, "127.0.0.1", mDaemon.Port(), true, true, false);
    KSSetSourceLogin(server, "admin", "pass", "", false);
    KSConnectSource(server, true, false);
    KSSourceRef index = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
      // Source 1 is asked for only once it exists. The wait is for the index's own connection,
      // which comes after its server's.
      index = KSCountSources(mCenter) > 1 ? KSGetSourceAt(mCenter, 1) : nullptr;
      return index && Describe(index).subState == kKSStateConnected;
    }));
    mCollection = Describe(index).collection;
    // Fills the engine's copy of the settings, which the tests then read and edit. If a check here
    // fails, the test body is skipped but TearDown still releases the center.
    ASSERT_TRUE(KSGetCollectionSettingsWithTimeout(mCollection, kWaitSeconds));
  }
  // Runs before the members are destroyed, so the engine lets go of both peers while they are
  // still there.
  void TearDown() override { KSReleaseSearchCenter(mCenter); }

  // Saves the engine's copy and gives what the index received.
  std::string Save() {
    // The tag tells this save from others. Results of other commands are taken from the queue and
    // passed over, and the wait ends at the matching one, so succeeded holds its outcome.
    const KSCommandTag tag = KSSetCollectionSettings(mCollection);
    bool succeeded = false;
    // A function that returns a value cannot use the ASSERT forms, so a failed wait is recorded
    // and the text received so far is still returned.
    EXPECT_TRUE(WaitUntil([&] {
      KSIdle(mCenter);
      KSCollectionRef collection = nullptr;
      KSCommandTag done = 0;
      while (KSGetNextCollectionCommandResult(mCenter, &collection, &done, &succeeded)) {
        if (done == tag) return true;
      }
      return false;
    }));
    EXPECT_TRUE(succeeded);
    return mIndex.Sent();
  }

  ScriptedIndex mIndex;
  ScriptedDaemon mDaemon{"Welcome to Kestrun Starter", "3.2"};
  KSSearchCenterRef mCenter = nullptr;
  KSCollectionRef mCollection = nullptr;
};

// The texts are std::string, so comparing them with the engine's char pointers compares contents
// and not addresses.
struct LocationCase {
  std::string ksDefID, label, comments, icon, path;
  bool enabled;
  int32_t ignoredFolders;
  uint32_t fileTypes, hiddenFlags;
  bool onlyFilename;
};

// The first location lists French before English, so "Notes" shows that the language is chosen by
// code and not by position. Its boolean for invisible files becomes 31, five bits set. The second
// has its flags given as 6, which are taken as they are.
TEST_F(CollectionSettingsScripted, LocationsReadAsTheIndexMeansThem) {
  // The predefined location: its English texts, and the older boolean as all hidden flags.
  const LocationCase expected[] = {
      {"com.example.notes", "Notes", "Plain notes", "/icons/notes.png", "/home/u/Notes", true, 0,
       31, 31, false},
      {"", "", "", "", "/data", false, 2, 7, 6, true},
  };
  ASSERT_EQ(KSCollectionSettingsCountIndexedLocations(mCollection), 2);
  for (int32_t i = 0; i < 2; ++i) {
    const LocationCase& want = expected[i];
    bool enabled = false, onlyFilename = false;
    const char *ksDefID = nullptr, *label = nullptr, *comments = nullptr, *icon = nullptr,
               *path = nullptr;
    int32_t ignored = 0;
    uint32_t fileTypes = 0, hiddenFlags = 0;
    ASSERT_TRUE(KSCollectionSettingsIndexedLocationGetInfo(
        mCollection, i, &enabled, &ksDefID, &label, &comments, &icon, &path, &ignored, &fileTypes,
        &hiddenFlags, &onlyFilename));
    EXPECT_EQ(ksDefID, want.ksDefID) << i;
    EXPECT_EQ(label, want.label) << i;
    EXPECT_EQ(comments, want.comments) << i;
    EXPECT_EQ(icon, want.icon) << i;
    EXPECT_EQ(path, want.path) << i;
    EXPECT_EQ(enabled, want.enabled) << i;
    EXPECT_EQ(ignored, want.ignoredFolders) << i;
    EXPECT_EQ(fileTypes, want.fileTypes) << i;
    EXPECT_EQ(hiddenFlags, want.hiddenFlags) << i;
    EXPECT_EQ(onlyFilename, want.onlyFilename) << i;
  }
  const char* folder = nullptr;
  // Positions count from 0. Location 1 has two ignored folders, so 1 is the last and 2 is refused,
  // as is location 2 in a list of two.
  ASSERT_TRUE(KSCollectionSettingsIndexedLocationGetIgnoredFolder(mCollection, 1, 1, &folder));
  EXPECT_STREQ(folder, "/data/old");
  EXPECT_FALSE(KSCollectionSettingsIndexedLocationGetIgnoredFolder(mCollection, 1, 2, &folder));
  EXPECT_FALSE(KSCollectionSettingsIndexedLocationGetInfo(mCollection, 2, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, nullptr));
  uint32_t newCount = 0, oldCount = 0;
  // The settings hold no ignored files, only the two counters 4 and 2, so the counters must be
  // read on their own and not worked out from the list.
  EXPECT_EQ(KSCollectionSettingsCountIgnoredFiles(mCollection, nullptr, &newCount, &oldCount), 0);
  EXPECT_EQ(newCount, 4u);
  EXPECT_EQ(oldCount, 2u);
}

TEST_F(CollectionSettingsScripted, WhatTheEngineDoesNotEditGoesBackUnchanged) {
  // Turns the first location off and sets its hidden flags to 2. It is edited before the other is
  // removed, and removing position 1 leaves position 0 where it was.
  ASSERT_TRUE(KSCollectionSettingsIndexedLocationSetEnabled(mCollection, 0, false, 1, 2, false));
  ASSERT_TRUE(KSCollectionSettingsRemoveIndexedLocation(mCollection, 1));
  const std::string sent = Save();
  // Among these are elements that the engine gives no access to here, such as FutureSetting, which
  // shows that unknown ones survive a save. Patterns ending in "<" also fix the end of the value:
  // 4 would not match 42.
  for (const char* kept :
       {"<SortOrder>b</SortOrder>", "<Version>3</Version>", "<Name>Notes FR</Name>",
        "<Pattern>*.note</Pattern>", "<Path>/home/u/Notes</Path>",
        "<FutureSetting>kept</FutureSetting>", "<IgnoredFilesNewChangeCount>4<",
        "<ArchiveActionPasswordAES256>HELD-FORM<"}) {
    EXPECT_NE(sent.find(kept), std::string::npos) << kept << " in " << sent;
  }
  // The edit, without the older boolean that would contradict it, and no removed location.
  for (const char* edited : {"<Enabled>false</Enabled>", "<IndexInvisibleFlags>2<"}) {
    // The removed location was disabled too, so the first text proves the edit only together with
    // the check below that nothing of "/data" is left.
    EXPECT_NE(sent.find(edited), std::string::npos) << edited << " in " << sent;
  }
  // "/data" covers the removed location's path and both of its ignored folders, and it is not part
  // of the remaining path "/home/u/Notes".
  for (const char* gone : {"IndexInvisibleFiles", "/data"}) {
    EXPECT_EQ(sent.find(gone), std::string::npos) << gone << " in " << sent;
  }
}

TEST_F(CollectionSettingsScripted, ArchivePasswordCrossesEncryptedOnly) {
  // Stores a password, saves, and returns the form the index received. Each call also checks that
  // the clear text is nowhere in the settings sent, not just in the archive element.
  auto setPassword = [&](const char* password) {
    EXPECT_TRUE(KSCollectionSettingsSetArchiveSettings(mCollection, "", false, false, 1000, "",
                                                       "ftp.example.org", "", password, 0, ""));
    const std::string sent = Save();
    XMLTree tree(X::LoadString(sent));
    std::string form;
    // The form stays empty when the element is absent, so an empty result covers both an absent
    // and an empty one.
    X::GetString(X::GetElement(tree.get(), "Archive"), "ArchiveActionPasswordAES256", form);
    EXPECT_EQ(sent.find("new secret"), std::string::npos) << sent;
    return form;
  };
  const char* held = nullptr;
  ASSERT_TRUE(KSCollectionSettingsGetArchiveSettings(mCollection, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr, &held,
                                                     nullptr, nullptr));
  EXPECT_STREQ(held, "HELD-FORM");
  // The engine hands out the held form in place of the password. Given back unchanged, it means
  // the same password and must not be encrypted a second time.
  EXPECT_EQ(setPassword("HELD-FORM"), "HELD-FORM");

  const std::string fresh = setPassword("new secret");
  std::string clear;
  // Despite its name the function decrypts when its first argument is false. Getting "new secret"
  // back shows that the form was made with the shared key and can be read by a holder of that key.
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey,
                                                        fresh, clear);
  EXPECT_EQ(clear, "new secret");
  // An empty password clears the held one and is not sent as an encrypted empty text.
  EXPECT_EQ(setPassword(""), "");
}

}  // namespace
}  // namespace engine_test
