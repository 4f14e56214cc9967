// The server's files through the client engine and ks-admin, against the real daemon: what
// CheckPath says of each kind of item, folder listings, creating and deleting, the server
// paths joined and split, and the TLS names of a connection.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "client/daemon/DaemonFixture.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

// The time limit given to the blocking calls on the real daemon. It must stay well above the 5
// seconds allowed in CallsOnADisconnectedServerFailAtOnce, or that test could no longer tell a
// prompt failure from a time-out.
constexpr double kCallSeconds = 10;

// The flags of KSServerCheckPath in its order, as one mask for a table.
enum Flag : unsigned {
  // Each value is the bit for one output of the call, so kExists is 1 << 0 and kAccessDenied is 1
  // << 7. Check shifts by the output's position; the order here and the order of its arguments
  // must change together.
  kExists = 1,
  kFolder = 2,
  kFile = 4,
  kAlias = 8,
  kDiskImage = 16,
  kVisible = 32,
  kInLibrary = 64,
  kAccessDenied = 128,
};

// A refused or unanswered call leaves answered false; flags and displayName then show what the
// call left in its outputs.
struct Checked {
  bool answered = false;
  unsigned flags = 0;
  std::string displayName;
};

// Gathers the eight separate outputs into one mask, so that a table row can state the full
// expectation. A plain visible file sets outputs 0, 2 and 5, which gives 1 + 4 + 32 = 37.
Checked Check(KSServerSettingsRef settings, const std::string& path) {
  bool f[8] = {};
  const char* name = nullptr;
  Checked checked;
  checked.answered = KSServerCheckPath(settings, path.c_str(), &f[0], &f[1], &f[2], &f[3], &f[4],
                                       &f[5], &f[6], &f[7], &name, kCallSeconds);
  for (unsigned i = 0; i < 8; ++i) checked.flags |= f[i] ? 1u << i : 0u;
  // A null name gets a text of its own, to keep it apart from an empty one. The test on a
  // disconnected server depends on this: it expects an empty name, not a null one.
  checked.displayName = name ? name : "(null)";
  return checked;
}

// Permission refusals cannot be staged for root, who may read anything.
bool CanStageRefusals() {
  // The daemon is a child of this process and runs as the same user, so the test's own effective
  // user decides whether a refusal can happen.
  if (::geteuid() != 0) return true;
  std::cout << "[   NOTE   ] running as root: the access-denied case is left out; run as a "
               "user to cover it\n";
  return false;
}

// Adds to the running daemon an engine logged in as administrator and a folder with one item of
// each kind. The items are made directly on disk, which works because the daemon runs on the same
// machine.
class ClientEngineServerFiles : public ClientEngineDaemon {
 protected:
  void SetUp() override {
    ClientEngineDaemon::SetUp();
    // An ASSERT in the base SetUp only returns from that function. Without this check the login
    // would be tried on a daemon that never reported its port.
    if (HasFatalFailure()) return;
    mCenter = LocalCenter(mLocal, kAdmin, kPassword);
    KSConnectSource(mLocal, true, false);
    ASSERT_TRUE(WaitForState(mLocal, kKSStateConnected));
    // The tests go on using this handle after the source has been disconnected and connected
    // again, also over TLS.
    mSettings = Describe(mLocal).serverSettings;
    ASSERT_NE(mSettings, nullptr);

    // The fixture: one item of each kind.
    mFixture = mHome.Root() + "/fixture";
    // Comes first because it also makes the fixture folder itself, which the files below need.
    fs::create_directories(mFixture + "/folder/inner");
    WriteFile(mFixture + "/plain.txt", "plain text\n");
    WriteFile(mFixture + "/.hidden", "");
    // The capitals are part of the test: the daemon must still report a disk image.
    WriteFile(mFixture + "/disk.ISO", "");
    // The target is relative and so is looked up from the link's own folder, where plain.txt lies.
    fs::create_symlink("plain.txt", mFixture + "/link");
    // The inner folder has to be made before the mode is taken to 0; afterwards an ordinary user
    // could not create anything in it.
    fs::create_directories(mFixture + "/locked/secret");
    ::chmod((mFixture + "/locked").c_str(), 0);
  }
  // Gives the folder its rights back, since an ordinary user could not otherwise delete what is
  // inside it along with the private home.
  void TearDown() override {
    ::chmod((mFixture + "/locked").c_str(), 0700);
    // Null if SetUp stopped before an engine was made.
    if (mCenter) KSReleaseSearchCenter(mCenter);
  }

  // The stream is a temporary, closed at the end of the statement, so the daemon sees the full
  // content once this returns. Binary mode keeps the bytes as given.
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  KSSearchCenterRef mCenter = nullptr;
  // This source and the settings below belong to mCenter. They are not released by themselves and
  // must not be used after it has gone.
  KSSourceRef mLocal = nullptr;
  KSServerSettingsRef mSettings = nullptr;
  std::string mFixture;
};

struct CheckCase {
  const char* path;  // inside the fixture
  // The full mask expected, not just the bits of interest: a flag too many fails the case as well.
  unsigned flags;
  const char* displayName;
};

TEST_F(ClientEngineServerFiles, CheckPathTellsEachKindOfItem) {
  // Visibility goes by the name alone: a missing path is still visible, while .hidden exists and
  // is not. The display name is the last part of the path even when the folders above it are
  // missing.
  const CheckCase cases[] = {
      {"/plain.txt", kExists | kFile | kVisible, "plain.txt"},
      {"/folder", kExists | kFolder | kVisible, "folder"},
      {"/.hidden", kExists | kFile, ".hidden"},
      {"/disk.ISO", kExists | kFile | kDiskImage | kVisible, "disk.ISO"},
      // A symbolic link is an alias; the daemon tells what it points to as well.
      {"/link", kExists | kFile | kAlias | kVisible, "link"},
      {"/missing", kVisible, "missing"},
      {"/folder/missing/deeper", kVisible, "deeper"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.path);
    const Checked checked = Check(mSettings, mFixture + c.path);
    // Without an answer the flags would all be 0, and the comparisons below would only hide the
    // real cause.
    ASSERT_TRUE(checked.answered);
    EXPECT_EQ(checked.flags, c.flags);
    EXPECT_EQ(checked.displayName, c.displayName);
  }
  // The daemon's own Library folder, and the root's display name.
  EXPECT_EQ(Check(mSettings, mHome.DataHome()).flags, kExists | kFolder | kVisible | kInLibrary);
  // The root has no last part to show, so its name is the slash itself.
  EXPECT_EQ(Check(mSettings, "/").displayName, "/");
  if (CanStageRefusals()) {
    // The folder is there, but its listing is refused.
    const Checked locked = Check(mSettings, mFixture + "/locked");
    ASSERT_TRUE(locked.answered);
    // Only these three bits are judged, 1 + 2 + 128 = 131; the others are masked out.
    EXPECT_EQ(locked.flags & (kExists | kFolder | kAccessDenied),
              kExists | kFolder | kAccessDenied);
  }

  // ks-admin (taking over the administrator login) names the flags.
  const auto [status, out] =
      RunAdmin("--user admin --password-stdin --force path check '" + mFixture + "/disk.ISO'");
  EXPECT_EQ(status, 0) << out;
  // The first line names the flags that are set, the second is the display name. These runs come
  // last because --force takes the administrator login away from the engine used above.
  EXPECT_EQ(out, "exists file diskimage visible\ndisk.ISO\n");
  const auto [missingStatus, missingOut] =
      RunAdmin("--user admin --password-stdin --force path check '" + mFixture + "/missing'");
  // A missing path is an answer and not an error, so the tool ends with 0.
  EXPECT_EQ(missingStatus, 0) << missingOut;
  EXPECT_EQ(missingOut, "visible\nmissing\n");
}

TEST_F(ClientEngineServerFiles, FoldersAreListedMadeAndDeleted) {
  // One line of a listing. The defaulted comparison covers every field, so a wrong flag or path
  // fails just like a wrong name.
  struct Entry {
    std::string name;
    bool folder, file, alias, visible;
    std::string path;
    bool operator==(const Entry&) const = default;
  };
  // Lists a folder and then fetches the items by position from the listing held in mSettings. A
  // failed listing gives -1, so the loop does not run and the entries stay empty. The count is
  // returned beside the entries so that callers can tell the two apart.
  auto list = [&](const std::string& path) {
    std::vector<Entry> entries;
    const int32_t count = KSServerGetFolderContents(mSettings, path.c_str(), kCallSeconds);
    for (int32_t i = 0; i < count; ++i) {
      const char* itemPath = nullptr;
      const char* name = nullptr;
      Entry entry{};
      // The null argument is an output this test does not read. Name and path are copied into the
      // entry at once, as the next listing replaces the one they came from.
      EXPECT_TRUE(KSServerGetFolderContentsItem(mSettings, i, &itemPath, &entry.folder, &entry.file,
                                                &entry.alias, nullptr, &entry.visible, &name));
      entry.name = name;
      entry.path = itemPath;
      entries.push_back(entry);
    }
    return std::make_pair(count, entries);
  };
  const std::string& f = mFixture;
  const auto [count, entries] = list(f);
  // Sorted by name bytes: the dot first, capitals before small letters.
  const std::vector<Entry> expected = {
      {".hidden", false, true, false, false, f + "/.hidden"},
      {"disk.ISO", false, true, false, true, f + "/disk.ISO"},
      {"folder", true, false, false, true, f + "/folder"},
      {"link", false, true, true, true, f + "/link"},
      {"locked", true, false, false, true, f + "/locked"},
      {"plain.txt", false, true, false, true, f + "/plain.txt"},
  };
  EXPECT_EQ(count, int32_t(expected.size()));
  // Stops at the shorter of the two lists, so a wrong count, already reported above, does not lead
  // to a read past the end.
  for (size_t i = 0; i < std::min(entries.size(), expected.size()); ++i) {
    EXPECT_TRUE(entries[i] == expected[i]) << entries[i].name << " " << entries[i].path;
  }
  // Out of range, and a file or a missing path that cannot be listed.
  EXPECT_FALSE(KSServerGetFolderContentsItem(mSettings, count, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr));
  EXPECT_EQ(list(f + "/plain.txt").first, -1);
  EXPECT_EQ(list(f + "/missing").first, -1);
  EXPECT_FALSE(KSServerGetFolderContentsItem(mSettings, 0, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr))
      << "a failed listing leaves no entries of the one before";

  // Folders with the missing ones above them, a file, and their deletion.
  const std::string made = f + "/made/one/two";
  // None of the three levels exists yet, so one call has to make the missing parents too.
  ASSERT_TRUE(KSServerCreateFolders(mSettings, made.c_str(), kCallSeconds));
  EXPECT_TRUE(fs::is_directory(made));
  const std::string file = made + "/script.sh";
  // 10 bytes of text, a zero byte and 7 more make 18. Treated as a C string the content would end
  // after 10, and \xff is not valid UTF-8, so only a transfer by length brings back the same
  // bytes. The zero is added separately because a literal would be cut there.
  const std::string bytes = std::string("#!/bin/sh\n") + std::string(1, '\0') + "binary\xff";
  ASSERT_TRUE(KSServerCreateFile(mSettings, file.c_str(), 0, bytes.data(), int64_t(bytes.size()),
                                 kCallSeconds));
  EXPECT_EQ(ReadText(file), bytes);
  EXPECT_FALSE(KSServerCreateFile(mSettings, file.c_str(), 0, "other", 5, kCallSeconds))
      << "an existing file is kept without the replace flag";
  EXPECT_EQ(ReadText(file), bytes);
  ASSERT_TRUE(
      KSServerCreateFile(mSettings, file.c_str(), kKSCreateFileReplace, "other", 5, kCallSeconds));
  // The new content is shorter than the 18 bytes before it, so an overwrite that did not cut the
  // file would leave a tail and fail here.
  EXPECT_EQ(ReadText(file), "other");
  EXPECT_TRUE(KSServerDeletePath(mSettings, (f + "/link").c_str(), kCallSeconds));
  // symlink_status looks at the link itself. A plain exists would follow it and speak about
  // plain.txt instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f + "/link")));
  EXPECT_TRUE(fs::exists(f + "/plain.txt")) << "deleting a link leaves what it points to";
  // The folder still holds one/two/script.sh, so this deletes a tree that is not empty.
  EXPECT_TRUE(KSServerDeletePath(mSettings, (f + "/made").c_str(), kCallSeconds));
  EXPECT_FALSE(fs::exists(f + "/made"));
  EXPECT_TRUE(KSServerDeletePath(mSettings, (f + "/made").c_str(), kCallSeconds))
      << "a missing path counts as deleted";

  // ks-admin (taking over the administrator login) lists and makes folders.
  const auto [lsStatus, lsOut] =
      RunAdmin("--user admin --password-stdin --force path ls '" + f + "'");
  EXPECT_EQ(lsStatus, 0) << lsOut;
  // The link and the made folder are missing because they were deleted above. The hidden file is
  // listed like the others.
  EXPECT_EQ(lsOut,
            ".hidden\tfile\ndisk.ISO\tfile\nfolder\tfolder\nlocked\tfolder\nplain.txt\tfile\n");
  const auto [mkStatus, mkOut] =
      RunAdmin("--user admin --password-stdin --force path mkdir '" + f + "/by tool/x'");
  EXPECT_EQ(mkStatus, 0) << mkOut;
  // Neither "by tool" nor x was there before, so the tool makes missing parents as the engine call
  // does.
  EXPECT_TRUE(fs::is_directory(f + "/by tool/x"));
  const auto [badStatus, badOut] =
      RunAdmin("--user admin --password-stdin --force path ls '" + f + "/plain.txt'");
  EXPECT_EQ(badStatus, 1);
  EXPECT_EQ(badOut, "listing failed: " + f + "/plain.txt\n");
}

TEST_F(ClientEngineServerFiles, CallsOnADisconnectedServerFailAtOnce) {
  // With false as its second argument the call ends the connection; with true it starts one.
  KSConnectSource(mLocal, false, false);
  // The calls below must find the connection already down. Started earlier, they could still be
  // answered.
  ASSERT_TRUE(WaitForState(mLocal, kKSStateDisconnected));
  const auto start = std::chrono::steady_clock::now();
  const Checked checked = Check(mSettings, mFixture + "/plain.txt");
  EXPECT_FALSE(checked.answered);
  // A call that fails still clears its outputs, and the name comes back as an empty text, not as a
  // null pointer.
  EXPECT_EQ(checked.flags, 0u);
  EXPECT_EQ(checked.displayName, "");
  EXPECT_EQ(KSServerGetFolderContents(mSettings, mFixture.c_str(), kCallSeconds), -1);
  EXPECT_FALSE(KSServerCreateFolders(mSettings, (mFixture + "/x").c_str(), kCallSeconds));
  EXPECT_FALSE(fs::exists(mFixture + "/x"));
  // The calls above have a limit of 10 seconds each, so even one that waited for it would break
  // this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "a request that cannot be carried does not wait for its time-out";
}

TEST_F(ClientEngineServerFiles, TLSConnectionNamesItsProtocolCipherAndGroup) {
  EXPECT_STREQ(Describe(mLocal).tlsProtocol, "") << "a clear connection names none";
  // The connection made in SetUp is clear, so it is ended before TLS is switched on and a new one
  // is started.
  KSConnectSource(mLocal, false, false);
  ASSERT_TRUE(WaitForState(mLocal, kKSStateDisconnected));
  Watcher watcher(mCenter);
  KSSetSourceUseTLS(mLocal, true);
  KSConnectSource(mLocal, true, false);
  // The first attempt is expected to fail. It is needed because the refusal carries the
  // certificate's SHA-256, which is then pinned for this host and port so that the second attempt
  // succeeds.
  const std::optional<Seen> untrusted = watcher.WaitForReason(mLocal);
  ASSERT_TRUE(untrusted);
  ASSERT_EQ(untrusted->reason, kKSReasonUntrusted);
  KSAddTrustedCertificate(mCenter, "127.0.0.1", mPort, untrusted->sha256.c_str());
  KSConnectSource(mLocal, true, false);
  ASSERT_TRUE(WaitForState(mLocal, kKSStateConnected));
  const KSSourceInfos secure = Describe(mLocal);
  ASSERT_TRUE(secure.encrypted);
  // Held as a std::string so that == compares the characters; on two char pointers it would
  // compare addresses.
  const std::string protocol = secure.tlsProtocol;
  // Which of the two is agreed on depends on the TLS libraries at both ends, so either passes.
  EXPECT_TRUE(protocol == "TLSv1.2" || protocol == "TLSv1.3") << protocol;
  EXPECT_STRNE(secure.tlsCipher, "");
  EXPECT_STRNE(secure.tlsGroup, "");
  // The server's files work the same over TLS.
  EXPECT_EQ(Check(mSettings, mFixture + "/plain.txt").flags, kExists | kFile | kVisible);
  KSConnectSource(mLocal, false, false);
  ASSERT_TRUE(WaitForState(mLocal, kKSStateDisconnected));
  const KSSourceInfos closed = Describe(mLocal);
  // The names describe a live connection. Left over after the disconnect, they would suggest an
  // encryption that is no longer there.
  EXPECT_STREQ(closed.tlsProtocol, "");
  EXPECT_STREQ(closed.tlsCipher, "");
}

TEST_F(ClientEngineServerFiles, ServerAddressesAreThoseOfTheMachine) {
  // Works in two steps: the request returns a tag at once, and the addresses can be fetched after
  // the result with that tag has come in.
  const KSCommandTag tag = KSServerRequestIPAddresses(mSettings);
  ASSERT_NE(tag, 0);
  std::optional<bool> outcome;
  ASSERT_TRUE(WaitUntil([&] {
    KSIdle(mCenter);
    KSServerSettingsRef from = nullptr;
    KSCommandTag got = 0;
    bool succeeded = false;
    while (KSGetNextServerCommandResult(mCenter, &from, &got, &succeeded)) {
      // Results for other handles or tags are taken from the queue and dropped; this test has no
      // use for them.
      if (from == mSettings && got == tag) outcome = succeeded;
    }
    // A failed result ends the wait as well, so a refusal is reported right away by the check
    // below and not as a time-out.
    return outcome.has_value();
  }));
  EXPECT_TRUE(*outcome);
  std::vector<std::string> addresses;
  ASSERT_GE(KSServerFetchIPAddresses(mSettings, &addresses), 1);
  // What this machine's interfaces carry (the daemon runs here).
  std::vector<std::string> own;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface may have no address, in which case the pointer is null. Only IPv4 is collected,
    // since sockaddr_in fits no other family.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
              sizeof text);
    own.emplace_back(text);
  }
  // getifaddrs allocates the list. The addresses were copied as text, so nothing below refers to
  // it.
  freeifaddrs(list);
  size_t known = 0;
  for (const std::string& address : addresses) {
    known += std::find(own.begin(), own.end(), address) != own.end() ? 1 : 0;
  }
  // One match is enough: own holds IPv4 addresses only, so an address of the server in another
  // form counts as unknown here.
  EXPECT_GE(known, 1u) << "none of the server's addresses is on this machine";
}

TEST_F(ClientEngineServerFiles, SharingSuggestionsCarryTheServersTexts) {
  fs::create_directories(mFixture + "/My Docs");
  const char* volume = nullptr;
  const char* url = nullptr;
  // The path ends in a slash, and the volume name must still be the last folder's name and not an
  // empty one.
  ASSERT_TRUE(KSSuggestVolumeNameAndURLForSharedPath(mSettings, (mFixture + "/My Docs/").c_str(),
                                                     &volume, &url, kCallSeconds));
  EXPECT_STREQ(volume, "My Docs");
  const std::string address = url;
  EXPECT_EQ(address.rfind("smb://", 0), 0u) << address;
  // The space has to be escaped in the address but not in the volume name. What lies between the
  // scheme and the share is left open, because it depends on the machine.
  EXPECT_TRUE(address.ends_with("/My%20Docs")) << address;

  // No share holds a folder of the private home: no suggestion, and no texts of the last.
  const char* folder = "unset";
  // Filled beforehand, so an output the failing call does not touch would show up as "unset" in
  // the checks below.
  volume = "unset";
  url = "unset";
  EXPECT_FALSE(KSServerSuggestFileSharingIntegration(mSettings, (mFixture + "/My Docs").c_str(),
                                                     &folder, &volume, &url, kCallSeconds));
  EXPECT_STREQ(folder, "");
  EXPECT_STREQ(volume, "");
  EXPECT_STREQ(url, "");
}

// A server that never answers, or drops the connection on a request: the blocking calls
// give up by their time, and the log request of an index ends failed.
TEST(ClientEngineScriptedFiles, BlockingCallsEndByTheirTimeOrTheDrop) {
  {
    // Lives in a block of its own, so this engine and its silent server are gone before the second
    // part starts.
    ScriptedDaemon silent("Welcome to Kestrun Starter", "3.2", ScriptedDaemon::Batch::Silent);
    KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
    KSSourceRef server = KSAddSource(center, "127.0.0.1", silent.Port(), true, true, false);
    ASSERT_TRUE(WaitForState(server, kKSStateConnected));
    KSServerSettingsRef settings = Describe(server).serverSettings;
    const auto start = std::chrono::steady_clock::now();
    // Starts as true, so finding false afterwards proves that a call which timed out still cleared
    // it.
    bool exists = true;
    EXPECT_FALSE(KSServerCheckPath(settings, "/", &exists, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, 0.5));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 0.5);
    // Together with the lower bound this pins the call to its own limit of 0.5 seconds: it may not
    // give up early, and it has 0.2 seconds to return.
    EXPECT_LT(elapsed, 0.7);
    EXPECT_FALSE(exists);
    KSReleaseSearchCenter(center);
  }
  ScriptedDaemon dropping("Welcome to Kestrun Starter", "3.2", ScriptedDaemon::Batch::Drop);
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  KSSourceRef server = KSAddSource(center, "127.0.0.1", dropping.Port(), true, true, false);
  ASSERT_TRUE(WaitForState(server, kKSStateConnected));
  ASSERT_TRUE(WaitUntil([&] { return KSCountSources(center) > 1; }));
  KSSourceRef index = KSGetSourceAt(center, 1);
  KSServerSettingsRef settings = Describe(server).serverSettings;
  // The log is asked of the index, but its result is reported with the settings handle of the
  // server, which is why the loop below compares with settings.
  const KSCommandTag tag = KSRequestSourceLog(index, "KestrunIndexer.log", 10000);
  ASSERT_NE(tag, 0);
  std::optional<bool> outcome;
  EXPECT_TRUE(WaitUntil([&] {
    KSIdle(center);
    KSServerSettingsRef from = nullptr;
    KSCommandTag got = 0;
    // Starts as true, so the failure expected below can only come from the call that delivers the
    // result.
    bool succeeded = true;
    while (KSGetNextServerCommandResult(center, &from, &got, &succeeded)) {
      if (from == settings && got == tag) outcome = succeeded;
    }
    return outcome.has_value();
  }));
  // Compared as an optional, so a result that never came does not pass for a failed one.
  EXPECT_EQ(outcome, std::optional<bool>(false));
  // Starts at -1 to show that the failing call sets the total to 0.
  int32_t total = -1;
  EXPECT_FALSE(KSGetSourceLog(index, &total, nullptr));
  EXPECT_EQ(total, 0);
  // The connection came back (or is coming back); a listing either way does not hang.
  const auto start = std::chrono::steady_clock::now();
  // Either state of the connection must give -1: while it is down the request cannot be sent, and
  // once it is back the server drops it again. The bound below allows the limit of 2 seconds and a
  // margin of 0.2.
  EXPECT_EQ(KSServerGetFolderContents(settings, "/", 2.0), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2200));
  KSReleaseSearchCenter(center);
}

struct JoinCase {
  const char* folder;
  const char* name;
  const char* joined;
};

struct SplitCase {
  const char* path;
  const char* folder;
  const char* name;
};

// Needs an engine but no server, as the two calls work on the text alone and the paths need not
// exist.
TEST(ClientEnginePaths, JoinAndSplitByPosixRules) {
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  // Exactly one slash ends up between the parts, whichever side brings it along. An empty name
  // leaves the folder unchanged, while an empty folder is treated as the root.
  const JoinCase joins[] = {
      {"/a/b", "c", "/a/b/c"},
      {"/a/b/", "c", "/a/b/c"},
      {"/", "c", "/c"},
      {"/a", "/c", "/a/c"},
      {"/a", "", "/a"},
      {"", "c", "/c"},
      {"/a", "c d.ksindex", "/a/c d.ksindex"},
  };
  for (const JoinCase& c : joins) {
    const char* joined = nullptr;
    KSConcatPathAndFilename(center, c.folder, c.name, &joined);
    EXPECT_STREQ(joined, c.joined) << c.folder << " + " << c.name;
  }
  // One slash at the end is ignored, so "/a/b/" splits like "/a/b". A name without a slash has an
  // empty folder, and joining those two again gives "/c" and not "c": the calls do not undo each
  // other for relative paths.
  const SplitCase splits[] = {
      {"/a/b/c", "/a/b", "c"}, {"/a/b/", "/a", "b"}, {"/c", "/", "c"},
      {"/", "/", ""},          {"c", "", "c"},       {"", "", ""},
  };
  for (const SplitCase& c : splits) {
    const char* folder = nullptr;
    const char* name = nullptr;
    KSSplitPathname(center, c.path, &folder, &name);
    EXPECT_STREQ(folder, c.folder) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
  }
  KSReleaseSearchCenter(center);
}

}  // namespace
}  // namespace engine_test
