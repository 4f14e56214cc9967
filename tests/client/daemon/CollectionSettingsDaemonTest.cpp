// An index's settings through the client engine against the real daemon and its indexer:
// what one engine saves is what a new engine reads after both were restarted, a save the
// index refuses is a failed result, and a request to an index that is gone fails at once.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon/DaemonFixture.h"

namespace engine_test {
namespace {

// Holds at most one engine at a time, in mCenter. ConnectIndex swaps it for a new one, so a value
// read after a second ConnectIndex cannot come from the memory of the engine that set it. Source
// and collection handles belong to the engine they came from and must be fetched again after each
// swap.
class CollectionSettingsDaemon : public ClientEngineDaemon {
 protected:
  // Runs before the fixture's members are destroyed, so the engine goes while mDaemon still
  // exists. A test that releases the engine itself must set mCenter to null, or it would be
  // released twice here.
  void TearDown() override {
    if (mCenter) KSReleaseSearchCenter(mCenter);
  }

  // A new engine with the local starter logged in as administrator, and its connected index.
  KSSourceRef ConnectIndex() {
    // From here on the index and collection handles of the previous engine are dead. A caller that
    // connects again replaces both, as the tests below do with Describe(index).collection.
    if (mCenter) KSReleaseSearchCenter(mCenter);
    KSSourceRef local = nullptr;
    mCenter = LocalCenter(local, kAdmin, kPassword);
    // Outcomes belong to the engine that gave the tags. Kept over the swap, an old entry could
    // answer a wait on the new engine or trip the duplicate check in WaitResult.
    mResults.clear();
    // Forced: the daemon may not yet have seen the released engine's connection close, and
    // would refuse a second administrator meanwhile.
    KSConnectSource(local, true, true);
    KSSourceRef index = nullptr;
    // The list of sources grows only after the login, so position 1 is looked up anew on each poll
    // and touched only once the count is above 1. Being listed is not enough: the index has a
    // connection of its own, which must stand before settings can be asked for.
    WaitUntil([&] {
      index = KSCountSources(mCenter) > 1 ? KSGetSourceAt(mCenter, 1) : nullptr;
      return index && Describe(index).subState == kKSStateConnected;
    });
    return index;
  }

  // The outcome of a collection command result with this tag; none within the wait.
  // Results that came while another was awaited are kept for their own wait.
  std::optional<bool> WaitResult(KSCommandTag tag) {
    // The return value of the wait is not needed: whether the tag is in mResults afterwards tells
    // the same, and it also covers a result that an earlier call had already taken from the queue.
    WaitUntil([&] {
      KSIdle(mCenter);
      KSCollectionRef collection = nullptr;
      KSCommandTag done = 0;
      bool succeeded = false;
      // Empties the queue on each poll instead of stopping at the wanted tag. With two requests
      // under way, the wait for the first may take both results; the wait for the second then ends
      // on its first poll.
      while (KSGetNextCollectionCommandResult(mCenter, &collection, &done, &succeeded)) {
        // A command ends once. A second result for a tag fails the test but does not stop it, and
        // the later value replaces the earlier one.
        EXPECT_EQ(mResults.count(done), 0u) << "a tag came twice";
        mResults[done] = succeeded;
      }
      return mResults.count(tag) > 0;
    });
    // Callers compare with std::optional<bool>(true) or (false), so a result that never came
    // matches neither and cannot pass for a refusal. The entry stays in the map, and asking again
    // for the same tag gives the same answer.
    const auto found = mResults.find(tag);
    if (found == mResults.end()) return std::nullopt;
    return found->second;
  }

  // The folder lies under the private home, so its path differs from home to home and tests must
  // build expected paths from the returned string. An existing folder is left as it is.
  std::string MakeFolder(const std::string& name) {
    std::string path = mHome.Root() + "/" + name;
    mkdir(path.c_str(), 0700);
    return path;
  }

  // Owned by the fixture. Null means no engine, and both ConnectIndex and TearDown rely on that to
  // decide whether there is something to release.
  KSSearchCenterRef mCenter = nullptr;
  // Outcomes taken from the current engine's queue and not tied to any one wait, by tag. Filled in
  // WaitResult, emptied in ConnectIndex.
  std::map<KSCommandTag, bool> mResults;
};

// One indexed location as plain values. The texts are copies, so it can be compared after the
// engine it was read from has been released. The restart test fills it by position, so a change in
// the order of the fields changes what that initializer means.
struct Location {
  bool enabled = false;
  std::string path;
  std::vector<std::string> ignored;
  uint32_t fileTypes = 0;
  uint32_t hiddenFlags = 0;
  bool onlyFilename = false;
};

// Positions count from 0. A call that fails is recorded as a test failure, but the function still
// returns what it has, so callers need no check of their own.
Location ReadLocation(KSCollectionRef collection, int32_t position) {
  Location read;
  const char* path = nullptr;
  int32_t ignored = 0;
  // The four null arguments are outputs no test here looks at. The number of ignored folders comes
  // from this call, and the folders themselves are then fetched one at a time.
  EXPECT_TRUE(KSCollectionSettingsIndexedLocationGetInfo(
      collection, position, &read.enabled, nullptr, nullptr, nullptr, nullptr, &path, &ignored,
      &read.fileTypes, &read.hiddenFlags, &read.onlyFilename));
  // Building a std::string from a null pointer is undefined, so a missing text is turned into an
  // empty one, here and for the ignored folders below.
  read.path = path ? path : "";
  for (int32_t i = 0; i < ignored; ++i) {
    const char* folder = nullptr;
    EXPECT_TRUE(
        KSCollectionSettingsIndexedLocationGetIgnoredFolder(collection, position, i, &folder));
    read.ignored.push_back(folder ? folder : "");
  }
  return read;
}

// The archive settings as plain values, filled by position in the restart test like Location.
// After ReadArchive the password field holds the engine's encrypted form, not the clear text.
struct Archive {
  std::string folder;
  bool afterManual = false;
  bool afterScheduled = false;
  int32_t kind = 0;
  std::string script, server, user, password;
  int32_t port = 0;
  std::string serverPath;
};

// Collects the six texts as pointers first and copies them afterwards, so that a null can become
// an empty string in a single place.
Archive ReadArchive(KSCollectionRef collection) {
  Archive read;
  const char* texts[6] = {};
  EXPECT_TRUE(KSCollectionSettingsGetArchiveSettings(
      collection, &texts[0], &read.afterManual, &read.afterScheduled, &read.kind, &texts[1],
      &texts[2], &texts[3], &texts[4], &read.port, &texts[5]));
  // Pairs with texts by index: 0 folder, 1 script, 2 server, 3 user, 4 password, 5 server path.
  // The order must follow the arguments of the call above, or two texts would silently change
  // places.
  std::string* fields[6] = {&read.folder, &read.script,   &read.server,
                            &read.user,   &read.password, &read.serverPath};
  for (int i = 0; i < 6; ++i) *fields[i] = texts[i] ? texts[i] : "";
  return read;
}

// The first argument of the cipher call picks the direction: DaemonProcess passes true to encrypt
// the login password, false here goes back to clear text. Both use the same shared key, without
// which the result could not be compared with what a test had set.
std::string Decrypted(const std::string& encrypted) {
  std::string clear;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey,
                                                        encrypted, clear);
  return clear;
}

// Edits the settings on one engine, saves them, kills the daemon and its indexer, and reads
// everything back through a new engine on a new daemon. Stop sends SIGKILL, so nothing can be
// written on the way out: what is read back was on disk once the save was reported done.
TEST_F(CollectionSettingsDaemon, SavedSettingsAreReadBackAfterARestart) {
  KSSourceRef index = ConnectIndex();
  ASSERT_NE(index, nullptr) << "the default index never connected";
  KSCollectionRef collection = Describe(index).collection;
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(KSGetUniqueCollection(mCenter), collection);
  // Copied now, because the text belongs to an engine that is released before ks-admin needs the
  // name.
  const std::string indexName = Describe(index).name;
  // The settings must have arrived before the first setter is called. Without them the setters
  // refuse, as SettingsNotReceivedAreRefused shows.
  ASSERT_TRUE(KSGetCollectionSettingsWithTimeout(collection, kWaitSeconds));

  // Adding returns the new count, so the old count is the position of the new location. With 2
  // locations before, the call gives 3, the new one is at 2, and 3 is already beyond the end.
  const int32_t before = KSCollectionSettingsCountIndexedLocations(collection);
  const std::string folder = MakeFolder("Documents to index");
  const Location added{true, folder, {folder + "/skip", folder + "/old"}, 0x0000FFFF, 6, true};
  ASSERT_EQ(KSCollectionSettingsAddIndexedLocation(collection), before + 1);
  ASSERT_TRUE(KSCollectionSettingsIndexedLocationSetInfo(collection, before, added.enabled,
                                                         added.path.c_str(), added.fileTypes,
                                                         added.hiddenFlags, added.onlyFilename));
  const char* ignored[] = {added.ignored[0].c_str(), added.ignored[1].c_str()};
  ASSERT_TRUE(KSCollectionSettingsIndexedLocationSetIgnoredFolders(collection, before, ignored, 2));
  // Beyond the end nothing is written.
  EXPECT_FALSE(
      KSCollectionSettingsIndexedLocationSetEnabled(collection, before + 1, true, 0, 2, false));
  ASSERT_TRUE(KSCollectionSettingsSetUpdateSettings(collection, true, -1, 4, 30));
  ASSERT_TRUE(KSCollectionSettingsAddManualIgnoredFile(collection, (folder + "/a.bin").c_str()));
  ASSERT_TRUE(KSCollectionSettingsAddManualIgnoredFile(collection, (folder + "/b.bin").c_str()));
  ASSERT_TRUE(KSCollectionSettingsSetConsecutiveUnexpectedStopsNotified(collection, 3));
  // The two flags differ, so a mix-up between them on the way to the index and back would show.
  const Archive archive{mHome.Root(),      true,       false,           1000, "",
                        "ftp.example.org", "uploader", "upload secret", 2121, "/incoming"};
  ASSERT_TRUE(KSCollectionSettingsSetArchiveSettings(
      collection, archive.folder.c_str(), archive.afterManual, archive.afterScheduled, archive.kind,
      archive.script.c_str(), archive.server.c_str(), archive.user.c_str(),
      archive.password.c_str(), archive.port, archive.serverPath.c_str()));
  // The engine's copy never holds the password in clear.
  EXPECT_NE(ReadArchive(collection).password, archive.password);
  // Being different from the clear text would also be true of a lost password. Decrypting proves
  // it is the same one.
  EXPECT_EQ(Decrypted(ReadArchive(collection).password), archive.password);

  const KSCommandTag saved = KSSetCollectionSettings(collection);
  EXPECT_NE(saved, 0);
  // The save has to be confirmed before the engine is released and the daemon killed; otherwise
  // the test could end the indexer before it had stored anything.
  ASSERT_EQ(WaitResult(saved), std::optional<bool>(true));
  KSReleaseSearchCenter(mCenter);
  mCenter = nullptr;

  // The daemon and its indexer end and start again on the same home.
  mDaemon.Stop();
  // Lives until the end of the test body and so ends before TearDown runs. WaitServing looks for
  // this process's own id in the settings file, so the record left by the killed daemon is not
  // taken for the new one. mPort still holds the first daemon's port.
  DaemonProcess restarted(mHome);
  ASSERT_NE(restarted.WaitServing(), 0) << "the daemon did not start again";

  index = ConnectIndex();
  ASSERT_NE(index, nullptr) << "the index did not come back";
  collection = Describe(index).collection;
  // Uses the request with a tag, where the first read used the blocking call, so both ways of
  // fetching the settings are covered.
  const KSCommandTag asked = KSGetCollectionSettings(collection);
  EXPECT_NE(asked, 0);
  ASSERT_EQ(WaitResult(asked), std::optional<bool>(true));

  // The exact count also shows that the refused write beyond the end added nothing.
  ASSERT_EQ(KSCollectionSettingsCountIndexedLocations(collection), before + 1);
  const Location read = ReadLocation(collection, before);
  EXPECT_EQ(read.enabled, added.enabled);
  EXPECT_EQ(read.path, added.path);
  EXPECT_EQ(read.ignored, added.ignored);
  EXPECT_EQ(read.fileTypes, added.fileTypes);
  EXPECT_EQ(read.hiddenFlags, added.hiddenFlags);
  EXPECT_EQ(read.onlyFilename, added.onlyFilename);

  // The starting values differ from the expected ones, so an output the call left untouched would
  // fail the checks below.
  bool every = false;
  int32_t day = 0, hour = 0, minute = 0;
  ASSERT_TRUE(KSCollectionSettingsGetUpdateSettings(collection, &every, &day, &hour, &minute));
  EXPECT_TRUE(every);
  EXPECT_EQ(day, -1);
  EXPECT_EQ(hour, 4);
  EXPECT_EQ(minute, 30);

  ASSERT_EQ(KSCollectionSettingsCountManualIgnoredFiles(collection), 2);
  const char* manual = nullptr;
  // Position 1 is the second file added, so this checks the order as well as the content. Position
  // 2 is the first one past the end and must be refused.
  ASSERT_TRUE(KSCollectionSettingsGetManualIgnoredFile(collection, 1, &manual));
  EXPECT_EQ(std::string(manual), folder + "/b.bin");
  EXPECT_FALSE(KSCollectionSettingsGetManualIgnoredFile(collection, 2, &manual));
  int32_t notified = 0;
  ASSERT_TRUE(KSCollectionSettingsGetConsecutiveUnexpectedStops(collection, nullptr, &notified));
  EXPECT_EQ(notified, 3);

  const Archive back = ReadArchive(collection);
  EXPECT_EQ(back.folder, archive.folder);
  EXPECT_EQ(back.afterManual, archive.afterManual);
  EXPECT_EQ(back.afterScheduled, archive.afterScheduled);
  EXPECT_EQ(back.kind, archive.kind);
  EXPECT_EQ(back.server, archive.server);
  EXPECT_EQ(back.user, archive.user);
  EXPECT_EQ(back.port, archive.port);
  EXPECT_EQ(back.serverPath, archive.serverPath);
  // This machine's connection gets the stored password, encrypted.
  EXPECT_EQ(Decrypted(back.password), archive.password);

  // ks-admin shows the same, once this engine's administrator has gone.
  KSReleaseSearchCenter(mCenter);
  mCenter = nullptr;
  // The name is quoted for the shell that RunAdmin goes through, since the default index's name
  // contains a space.
  const auto [status, out] =
      RunAdmin("--local --user admin --password-stdin index '" + indexName + "' settings");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("location\t" + folder + "\tenabled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("schedule\ton\t-1\t4\t30\n"), std::string::npos) << out;
}

// Each setter's value, saved by one engine, is what a new engine reads from the index.
TEST_F(CollectionSettingsDaemon, SettersRoundTripThroughTheIndex) {
  const std::string folder = MakeFolder("Round trip");
  // One setter under test. set changes the first engine's copy and tells whether its calls were
  // accepted; holds must be false before the change and true on the next engine.
  struct RoundTrip {
    const char* what;
    std::function<bool(KSCollectionRef)> set;
    std::function<bool(KSCollectionRef)> holds;  // on a new engine's copy
  };
  // The lambdas capture these by reference. Before set has run they are empty, and a bool compared
  // with an empty optional is false, which is what the check before the save needs.
  std::optional<bool> storeContents, storeRawFiles;  // none until a case chose them
  const RoundTrip cases[] = {
      // The flags are turned from what the index holds to the other value.
      {"store contents",
       [&](KSCollectionRef c) {
         // Turning the held value makes this a real change whatever the index starts with: if it
         // holds true, false is saved and the new engine must read false.
         storeContents = !KSCollectionSettingsGetStoreContents(c);
         return KSCollectionSettingsSetStoreContents(c, *storeContents);
       },
       [&](KSCollectionRef c) { return KSCollectionSettingsGetStoreContents(c) == storeContents; }},
      {"store raw files",
       [&](KSCollectionRef c) {
         storeRawFiles = !KSCollectionSettingsGetStoreRawFiles(c);
         return KSCollectionSettingsSetStoreRawFiles(c, *storeRawFiles);
       },
       [&](KSCollectionRef c) { return KSCollectionSettingsGetStoreRawFiles(c) == storeRawFiles; }},
      {"unexpected stops notified",
       [](KSCollectionRef c) {
         return KSCollectionSettingsSetConsecutiveUnexpectedStopsNotified(c, 7);
       },
       [](KSCollectionRef c) {
         int32_t notified = 0;
         return KSCollectionSettingsGetConsecutiveUnexpectedStops(c, nullptr, &notified) &&
                notified == 7;
       }},
      {"blacklist change count acknowledged",
       [](KSCollectionRef c) { return KSCollectionSettingsSetIgnoredFilesOldChangeCount(c, 5); },
       [](KSCollectionRef c) {
         uint32_t old = 0;
         KSCollectionSettingsCountIgnoredFiles(c, nullptr, nullptr, &old);
         return old == 5;
       }},
      {"weekly schedule",
       [](KSCollectionRef c) { return KSCollectionSettingsSetUpdateSettings(c, true, 3, 22, 15); },
       [](KSCollectionRef c) {
         bool every = false;
         int32_t day = 0, hour = 0, minute = 0;
         return KSCollectionSettingsGetUpdateSettings(c, &every, &day, &hour, &minute) && every &&
                day == 3 && hour == 22 && minute == 15;
       }},
      {"manual blacklist emptied",
       [&](KSCollectionRef c) {
         // Works for whatever the list held before: all but the last entry are removed. With only
         // x and y present the count is 2, so one entry is removed from position 0, and y is left.
         // That one entry shows which end of the list was cut.
         return KSCollectionSettingsAddManualIgnoredFile(c, (folder + "/x").c_str()) &&
                KSCollectionSettingsAddManualIgnoredFile(c, (folder + "/y").c_str()) &&
                KSCollectionSettingsRemoveManualIgnoredFiles(
                    c, 0, KSCollectionSettingsCountManualIgnoredFiles(c) - 1);
       },
       [&](KSCollectionRef c) {
         const char* left = nullptr;
         return KSCollectionSettingsCountManualIgnoredFiles(c) == 1 &&
                KSCollectionSettingsGetManualIgnoredFile(c, 0, &left) &&
                std::string(left) == folder + "/y";
       }},
      {"location disabled in place",
       [&](KSCollectionRef c) {
         // The new location is the last one, at count - 1. The first call gives it a path and one
         // set of values; the second replaces the values and takes no path. The read must
         // therefore show the first call's path with the second call's values.
         const int32_t count = KSCollectionSettingsAddIndexedLocation(c);
         return count > 0 &&
                KSCollectionSettingsIndexedLocationSetInfo(c, count - 1, true, folder.c_str(),
                                                           0xFFFFFFFF, 2, false) &&
                KSCollectionSettingsIndexedLocationSetEnabled(c, count - 1, false, 0x3, 31, true);
       },
       [&](KSCollectionRef c) {
         const int32_t last = KSCollectionSettingsCountIndexedLocations(c) - 1;
         // Also called before the save, when the list may be empty. Position -1 would make
         // ReadLocation record a failure, so an empty list is answered as not holding.
         if (last < 0) return false;
         const Location read = ReadLocation(c, last);
         return read.path == folder && !read.enabled && read.fileTypes == 0x3 &&
                read.hiddenFlags == 31 && read.onlyFilename;
       }},
  };
  // The cases share one daemon and one index, so each starts from what the earlier ones saved. Two
  // engines per case keep the writer and the reader apart.
  for (const RoundTrip& trip : cases) {
    KSSourceRef index = ConnectIndex();
    ASSERT_NE(index, nullptr) << trip.what;
    KSCollectionRef collection = Describe(index).collection;
    ASSERT_TRUE(KSGetCollectionSettingsWithTimeout(collection, kWaitSeconds)) << trip.what;
    // If the value were there already, finding it after the save would prove nothing.
    EXPECT_FALSE(trip.holds(collection)) << trip.what << ": already so before the save";
    ASSERT_TRUE(trip.set(collection)) << trip.what;
    ASSERT_EQ(WaitResult(KSSetCollectionSettings(collection)), std::optional<bool>(true))
        << trip.what;

    index = ConnectIndex();
    ASSERT_NE(index, nullptr) << trip.what;
    collection = Describe(index).collection;
    ASSERT_TRUE(KSGetCollectionSettingsWithTimeout(collection, kWaitSeconds)) << trip.what;
    EXPECT_TRUE(trip.holds(collection)) << trip.what;
  }
}

// The held password goes back as it came; an empty one clears it.
TEST_F(CollectionSettingsDaemon, ArchivePasswordIsKeptOrClearedAsSent) {
  KSSourceRef index = ConnectIndex();
  ASSERT_NE(index, nullptr);
  KSCollectionRef collection = Describe(index).collection;
  ASSERT_TRUE(KSGetCollectionSettingsWithTimeout(collection, kWaitSeconds));

  // Writes back every archive value as it was read, except the password, then saves and fetches
  // the settings again. The fetch makes the returned password the one the index holds, not the
  // engine's edited copy. EXPECT is used because ASSERT cannot return from a lambda that gives a
  // value.
  auto save = [&](const std::string& password) {
    Archive now = ReadArchive(collection);
    EXPECT_TRUE(KSCollectionSettingsSetArchiveSettings(
        collection, now.folder.c_str(), now.afterManual, now.afterScheduled, now.kind,
        now.script.c_str(), now.server.c_str(), now.user.c_str(), password.c_str(), now.port,
        now.serverPath.c_str()));
    EXPECT_EQ(WaitResult(KSSetCollectionSettings(collection)), std::optional<bool>(true));
    EXPECT_TRUE(KSGetCollectionSettingsWithTimeout(collection, kWaitSeconds));
    return Decrypted(ReadArchive(collection).password);
  };
  EXPECT_EQ(save("first"), "first");
  // What is sent here is the encrypted text. Had it been encrypted a second time, one decryption
  // would give that encrypted text back and not "first".
  EXPECT_EQ(save(ReadArchive(collection).password), "first");
  EXPECT_EQ(save(""), "");
}

// The index's settings as one engine reads them.
struct Schedule {
  // Just enough of the settings to notice a save that went through: the number of locations and
  // the update schedule, compared as a whole.
  int32_t locations = 0;
  bool every = false;
  int32_t day = 0, hour = 0, minute = 0;
  bool operator==(const Schedule&) const = default;
};

Schedule ReadSchedule(KSCollectionRef collection) {
  Schedule read;
  read.locations = KSCollectionSettingsCountIndexedLocations(collection);
  EXPECT_TRUE(KSCollectionSettingsGetUpdateSettings(collection, &read.every, &read.day, &read.hour,
                                                    &read.minute));
  return read;
}

TEST_F(CollectionSettingsDaemon, SettingsNotReceivedAreRefused) {
  KSSourceRef index = ConnectIndex();
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(KSGetCollectionSettingsWithTimeout(Describe(index).collection, kWaitSeconds));
  // The reference is read by an engine that did fetch the settings, before it is replaced by one
  // that does not.
  const Schedule stored = ReadSchedule(Describe(index).collection);

  // A new engine that never asked for the settings.
  index = ConnectIndex();
  ASSERT_NE(index, nullptr);
  KSCollectionRef collection = Describe(index).collection;
  // Every setter refuses, so that nothing half-known is ever sent.
  const char* path = "/nowhere";
  // The calls run in this order while the table is built; the loop below only reports them by
  // name. AddIndexedLocation returns a count, not a bool, so a result of 0 or more is taken as
  // done.
  const struct {
    const char* call;
    bool done;
  } setters[] = {
      {"AddIndexedLocation", KSCollectionSettingsAddIndexedLocation(collection) >= 0},
      {"IndexedLocationSetInfo",
       KSCollectionSettingsIndexedLocationSetInfo(collection, 0, true, path, 0, 2, false)},
      {"SetUpdateSettings", KSCollectionSettingsSetUpdateSettings(collection, true, 1, 2, 3)},
      {"AddManualIgnoredFile", KSCollectionSettingsAddManualIgnoredFile(collection, path)},
      {"SetStoreContents", KSCollectionSettingsSetStoreContents(collection, true)},
      {"SetArchiveSettings", KSCollectionSettingsSetArchiveSettings(collection, path, true, true, 2,
                                                                    "", "", "", "x", 0, "")},
      {"SetConsecutiveUnexpectedStopsNotified",
       KSCollectionSettingsSetConsecutiveUnexpectedStopsNotified(collection, 1)},
  };
  for (const auto& setter : setters) EXPECT_FALSE(setter.done) << setter.call;
  EXPECT_FALSE(
      KSCollectionSettingsGetUpdateSettings(collection, nullptr, nullptr, nullptr, nullptr));

  // Sent anyway, the copy carries no location list: the index refuses it and keeps its own.
  EXPECT_EQ(WaitResult(KSSetCollectionSettings(collection)), std::optional<bool>(false));
  // The same engine now fetches for the first time, so the comparison is with what the index kept
  // after the refused save.
  ASSERT_TRUE(KSGetCollectionSettingsWithTimeout(collection, kWaitSeconds));
  EXPECT_EQ(ReadSchedule(collection), stored);
}

TEST_F(CollectionSettingsDaemon, RequestsToAStoppedIndexFailAtOnce) {
  KSSourceRef index = ConnectIndex();
  ASSERT_NE(index, nullptr);
  KSCollectionRef collection = Describe(index).collection;
  mDaemon.Stop();
  // The engine learns of the lost connection a little after the kill. Waiting for that first keeps
  // the time it takes out of the measurement.
  ASSERT_TRUE(WaitUntil([&] { return Describe(index).subState == kKSStateDisconnected; }));

  const auto start = std::chrono::steady_clock::now();
  // The limit of 5 seconds is longer than the 2 seconds allowed for the whole block, so a call
  // that merely ran into its time-out would be caught.
  EXPECT_FALSE(KSGetCollectionSettingsWithTimeout(collection, 5));
  const KSCommandTag asked = KSGetCollectionSettings(collection);
  const KSCommandTag saved = KSSetCollectionSettings(collection);
  EXPECT_NE(asked, 0);
  // Requests that cannot be sent still get tags of their own, so each failure arrives as a
  // separate result and a caller needs no special path for a lost index.
  EXPECT_NE(saved, asked);
  EXPECT_EQ(WaitResult(asked), std::optional<bool>(false));
  EXPECT_EQ(WaitResult(saved), std::optional<bool>(false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace engine_test
