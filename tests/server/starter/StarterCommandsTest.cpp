// The administration commands: the batch, the file and address sub-commands, the source
// list with its visibility rules, the running check, and the settings commands with their
// all-or-nothing rule and the secrets they must not leak or lose.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/StarterSettings.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "server/starter/CommandsTestSupport.h"
#include "server/starter/FakeIndexerSupport.h"
#include "starter/StarterCommands.h"

namespace {

using namespace commands_test;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Permission refusals cannot be staged for root, who may read and change anything.
bool CanStageRefusals() {
  if (::geteuid() != 0) return true;
  std::cout << "[   NOTE   ] running as root: the permission-refusal cases are left out; "
               "run as a user to cover them\n";
  return false;
}

const std::string kAdminHash = SaltedHash("admin password");
const std::string kReaderHash = SaltedHash("reader password");
const std::string kAnonymousHash = SaltedHash("guest password");

// A sub-command with text fields, and a Tag when tag is not negative.
mxml_node_t* Command(const char* name, const Pairs& fields = {}, int tag = -1) {
  mxml_node_t* command = X::AddElement(nullptr, name);
  for (const auto& [field, value] : fields) X::AddString(command, field.c_str(), value);
  if (tag >= 0) X::AddInt(command, P::commandTag, tag);
  return command;
}

// The "Result" elements of a batch reply.
std::vector<mxml_node_t*> Results(mxml_node_t* reply) {
  std::vector<mxml_node_t*> results;
  for (mxml_node_t* child = X::GetFirstChildElement(reply); child != nullptr;
       child = X::GetNextSiblingElement(child)) {
    results.push_back(child);
  }
  return results;
}

class StarterCommandsTest : public ::testing::Test {
 protected:
  StarterSettings& Settings() { return mStarter.GetSettingsStore(); }

  // Runs a batch on a connection object directly (the batch itself does not check the
  // login; the dispatch does).
  XMLTree Batch(std::initializer_list<mxml_node_t*> commands) {
    XMLTree request(X::AddElement(nullptr, P::starterAdmin));
    for (mxml_node_t* command : commands) X::AdoptElement(request.get(), command);
    return XMLTree(mIdle->ProcessStarterAdmin(request.get()));
  }

  // The items of the one sub-command's result.
  Pairs RunOne(mxml_node_t* command) {
    XMLTree reply = Batch({command});
    const auto results = Results(reply.get());
    if (results.size() != 1) {
      ADD_FAILURE() << "expected one result";
      return {};
    }
    return Children(results[0]);
  }

  void AddUser(int32_t uid, const std::string& name, const std::string& hash, bool admin) {
    StarterSettings::User user;
    user.UID = uid;
    user.Name = name;
    user.PasswordHashSHA3_512 = hash;
    user.Admin = admin;
    Settings().Users.push_back(user);
  }

  std::unique_ptr<Session> LoggedSession(const std::string& user, const std::string& hash,
                                         bool admin) {
    auto session = std::make_unique<Session>(mStarter);
    EXPECT_TRUE(session->Login(user, hash, admin)) << "login of \"" << user << "\"";
    return session;
  }

  StarterHome mHome;  // first: the connection objects read the folders at construction
  Starter mStarter{Starter::CommandLine{}};
  IdleConnection mIdle{mStarter};
  ScopedTempDir mFiles;
};

// ---- The batch -------------------------------------------------------------------------

TEST_F(StarterCommandsTest, ABatchWithoutCommandsAnswersAnEmptyResult) {
  XMLTree reply = Batch({});
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(X::GetElementName(reply.get()), P::starterAdminResult);
  EXPECT_TRUE(Children(reply.get()).empty());
}

TEST_F(StarterCommandsTest, EachCommandGetsItsResultInOrderWithItsTag) {
  XMLTree reply =
      Batch({Command(P::checkPath, {{P::path, mFiles.Path()}}, 7), Command("NoSuchCommand", {}, 8),
             Command(P::getIPAddresses, {}, 9), Command(P::checkPath, {{P::path, mFiles.Path()}})});
  const auto results = Results(reply.get());
  ASSERT_EQ(results.size(), 4u);
  for (mxml_node_t* result : results) EXPECT_EQ(X::GetElementName(result), P::result);

  const Pairs check = Children(results[0]);
  ASSERT_EQ(check.size(), 10u);
  EXPECT_EQ(check[0], (std::pair<std::string, std::string>(P::resultTag, "7")));
  EXPECT_EQ(check[1].first, P::pathExists);

  EXPECT_EQ(Children(results[1]), (Pairs{{P::resultTag, "8"}}));

  const Pairs addresses = Children(results[2]);
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses[0], (std::pair<std::string, std::string>(P::resultTag, "9")));
  bool loopback = false;
  for (size_t i = 1; i < addresses.size(); ++i) {
    EXPECT_EQ(addresses[i].first, P::ipAddress);
    loopback = loopback || addresses[i].second == "127.0.0.1";
  }
  EXPECT_TRUE(loopback) << "the loopback address is one of the machine's";

  // Without a Tag the result starts with the items.
  EXPECT_EQ(ChildNames(results[3]).front(), P::pathExists);
}

// ---- CheckPath -------------------------------------------------------------------------

TEST_F(StarterCommandsTest, CheckPathDescribesEachKindOfItem) {
  const std::string library = mHome.DataHome();
  KsCreateFolder(library);
  KsWriteFileAtomic(KsJoinPath(library, "inside.txt"), "x");
  KsWriteFileAtomic(mFiles / "notes.txt", "x");
  KsWriteFileAtomic(mFiles / ".hidden", "x");
  KsWriteFileAtomic(mFiles / "Disk.ISO", "x");
  KsCreateFolder(mFiles / "Folder");
  ASSERT_EQ(::symlink((mFiles / "Folder").c_str(), (mFiles / "link").c_str()), 0);
  KsCreateFolder(mFiles / "locked/inner");
  ASSERT_EQ(::chmod((mFiles / "locked").c_str(), 0), 0);
  const bool refusals = CanStageRefusals();

  struct Row {
    std::string path;
    // exists, folder, real file, alias, disk image, visible, in a Library, privileges
    const char* flags;
    std::string displayName;
    bool needsNonRoot = false;
  };
  const Row rows[] = {
      {mFiles / "missing", "FFFFFTFF", "missing"},
      {mFiles / "notes.txt", "TFTFFTFF", "notes.txt"},
      {mFiles / "Folder", "TTFFFTFF", "Folder"},
      {mFiles / "Folder/", "TTFFFTFF", "Folder"},
      {mFiles / "link", "TTFTFTFF", "link"},
      {mFiles / ".hidden", "TFTFFFFF", ".hidden"},
      {mFiles / "Disk.ISO", "TFTFTTFF", "Disk.ISO"},
      {library, "TTFFFTTF", "data"},
      {KsJoinPath(library, "inside.txt"), "TFTFFTTF", "inside.txt"},
      {"/var/lib", "TTFFFTTF", "lib"},
      // The folder is there but may not be listed.
      {mFiles / "locked", "TTFFFTFT", "locked", true},
      // Nothing can be learnt about an item in it: only the refusal is known.
      {mFiles / "locked/inner", "FFFFFTFT", "", true},
  };
  const char* names[] = {P::pathExists,         P::pathIsFolder,
                         P::pathIsRealFile,     P::pathIsAlias,
                         P::pathIsDiskImage,    P::pathIsVisible,
                         P::pathIsInAnyLibrary, P::pathExtendedPrivilegesRequired};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    if (row.needsNonRoot && !refusals) continue;
    Pairs expected;
    for (int i = 0; i < 8; ++i)
      expected.emplace_back(names[i], row.flags[i] == 'T' ? "true" : "false");
    expected.emplace_back(P::pathDisplayName, row.displayName);
    EXPECT_EQ(RunOne(Command(P::checkPath, {{P::path, row.path}})), expected);
  }
}

// ---- File changes ----------------------------------------------------------------------

TEST_F(StarterCommandsTest, CreateFileNeverLosesAnExistingItem) {
  KsWriteFileAtomic(mFiles / "kept", "old", 0640);
  KsWriteFileAtomic(mFiles / "replaced", "old", 0750);
  KsCreateFolder(mFiles / "folder");

  struct Row {
    std::string path;
    bool overwrite;
    bool success;
    std::string contentAfter;  // empty: no file expected there
  };
  const Row rows[] = {
      {mFiles / "new", false, true, "new data"},
      {mFiles / "kept", false, false, "old"},
      {mFiles / "replaced", true, true, "new data"},
      {mFiles / "no-such-folder/file", true, false, ""},
      {mFiles / "folder", true, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    mxml_node_t* command = Command(P::createFile, {{P::path, row.path}});
    X::AddData(command, P::data, "new data");
    if (row.overwrite) X::AddBool(command, P::overwrite, true);
    EXPECT_EQ(RunOne(command), (Pairs{{P::success, row.success ? "true" : "false"}}));
    if (!row.contentAfter.empty()) {
      EXPECT_EQ(KsReadFile(row.path), row.contentAfter);
    }
  }
  EXPECT_EQ(PermissionsOf(mFiles / "kept"), 0640u);
  EXPECT_EQ(PermissionsOf(mFiles / "replaced"), 0750u) << "an overwrite keeps the permissions";
  EXPECT_TRUE(KsIsFolder(mFiles / "folder"));
  EXPECT_EQ(FolderEntries(mFiles.Path()),
            (std::vector<std::string>{"folder", "kept", "new", "replaced"}))
      << "no temporary file is left behind";
}

TEST_F(StarterCommandsTest, CreateFoldersMakesEveryMissingLevel) {
  KsWriteFileAtomic(mFiles / "file", "x");
  const std::pair<std::string, bool> rows[] = {
      {mFiles / "a/b/c", true}, {mFiles / "a/b", true}, {mFiles / "file/sub", false}};
  for (const auto& [path, success] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(RunOne(Command(P::createFolders, {{P::path, path}})),
              (Pairs{{P::success, success ? "true" : "false"}}));
  }
  EXPECT_TRUE(KsIsFolder(mFiles / "a/b/c"));
}

TEST_F(StarterCommandsTest, MovePathMovesOnlyOntoAFreeName) {
  KsWriteFileAtomic(mFiles / "source", "source");
  KsWriteFileAtomic(mFiles / "taken", "taken");
  ASSERT_EQ(::symlink((mFiles / "nowhere").c_str(), (mFiles / "dangling").c_str()), 0);

  struct Row {
    std::string source, destination;
    bool success;
  };
  const Row rows[] = {
      {mFiles / "source", mFiles / "taken", false},
      {mFiles / "source", mFiles / "dangling", false},
      {mFiles / "missing", mFiles / "free", false},
      {mFiles / "source", mFiles / "moved", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.destination);
    EXPECT_EQ(RunOne(Command(P::movePath,
                             {{P::sourcePath, row.source}, {P::destinationPath, row.destination}})),
              (Pairs{{P::success, row.success ? "true" : "false"}}));
  }
  EXPECT_EQ(KsReadFile(mFiles / "taken"), "taken");
  EXPECT_EQ(KsReadFile(mFiles / "moved"), "source");
  EXPECT_FALSE(KsDescribePath(mFiles / "source").exists);
  EXPECT_FALSE(KsDescribePath(mFiles / "free").exists);
}

TEST_F(StarterCommandsTest, DeletePathReportsWhatHappened) {
  KsCreateFolder(mFiles / "tree/sub");
  KsWriteFileAtomic(mFiles / "tree/sub/file", "x");
  KsCreateFolder(mFiles / "target");
  KsWriteFileAtomic(mFiles / "target/kept", "x");
  ASSERT_EQ(::symlink((mFiles / "target").c_str(), (mFiles / "link").c_str()), 0);
  KsCreateFolder(mFiles / "read-only");
  KsWriteFileAtomic(mFiles / "read-only/stays", "x");
  ASSERT_EQ(::chmod((mFiles / "read-only").c_str(), 0500), 0);

  const std::pair<std::string, bool> rows[] = {
      {mFiles / "tree", true},
      {mFiles / "missing", true},  // what should be gone is gone
      {mFiles / "link", true},
  };
  for (const auto& [path, success] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(RunOne(Command(P::deletePath, {{P::path, path}})),
              (Pairs{{P::success, success ? "true" : "false"}}));
    EXPECT_FALSE(KsDescribePath(path).exists);
  }
  EXPECT_EQ(KsReadFile(mFiles / "target/kept"), "x") << "a link is deleted, not its target";

  if (CanStageRefusals()) {
    EXPECT_EQ(RunOne(Command(P::deletePath, {{P::path, mFiles / "read-only/stays"}})),
              (Pairs{{P::success, "false"}}));
    EXPECT_TRUE(KsFileExists(mFiles / "read-only/stays"));
  }
}

// ---- Folder contents -------------------------------------------------------------------

TEST_F(StarterCommandsTest, GetFolderContentsDescribesEveryItem) {
  KsWriteFileAtomic(mFiles / "b.txt", "x");
  KsWriteFileAtomic(mFiles / ".hidden", "x");
  KsWriteFileAtomic(mFiles / "image.dmg", "x");
  KsCreateFolder(mFiles / "Sub");
  ASSERT_EQ(::symlink((mFiles / "Sub").c_str(), (mFiles / "link").c_str()), 0);

  XMLTree reply = Batch({Command(P::getFolderContents, {{P::path, mFiles.Path()}})});
  mxml_node_t* result = Results(reply.get()).at(0);
  EXPECT_EQ(ChildNames(result), (std::vector<std::string>{P::folderContents, P::success}));
  EXPECT_EQ(Children(result).back(), (std::pair<std::string, std::string>(P::success, "true")));

  // name: folder, real file, alias, disk image, visible
  const std::pair<std::string, const char*> expected[] = {{".hidden", "FTFFF"},
                                                          {"Sub", "TFFFT"},
                                                          {"b.txt", "FTFFT"},
                                                          {"image.dmg", "FTFTT"},
                                                          {"link", "TFTFT"}};
  std::vector<mxml_node_t*> items;
  for (mxml_node_t* item = X::GetFirstChildElement(X::GetElement(result, P::folderContents));
       item != nullptr; item = X::GetNextSiblingElement(item)) {
    items.push_back(item);
  }
  ASSERT_EQ(items.size(), std::size(expected));
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& [name, flags] = expected[i];
    SCOPED_TRACE(name);
    auto flag = [&](int at) { return flags[at] == 'T' ? "true" : "false"; };
    EXPECT_EQ(Children(items[i]), (Pairs{{P::path, mFiles / name},
                                         {P::isFolder, flag(0)},
                                         {P::isRealFile, flag(1)},
                                         {P::isAlias, flag(2)},
                                         {P::isDiskImage, flag(3)},
                                         {P::isVisible, flag(4)},
                                         {P::displayName, name}}));
  }
}

TEST_F(StarterCommandsTest, GetFolderContentsOfSomethingElseFails) {
  KsWriteFileAtomic(mFiles / "file", "x");
  for (const std::string& path : {mFiles / "missing", mFiles / "file"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(RunOne(Command(P::getFolderContents, {{P::path, path}})),
              (Pairs{{P::success, "false"}}));
  }
  if (CanStageRefusals()) {
    KsCreateFolder(mFiles / "locked");
    ASSERT_EQ(::chmod((mFiles / "locked").c_str(), 0), 0);
    EXPECT_EQ(RunOne(Command(P::getFolderContents, {{P::path, mFiles / "locked"}})),
              (Pairs{{P::folderContents, ""}, {P::success, "false"}}));
  }
}

TEST_F(StarterCommandsTest, GetFolderContentsWithoutPathListsTheMountedVolumes) {
  for (mxml_node_t* command :
       {Command(P::getFolderContents, {{P::path, ""}}), Command(P::getFolderContents)}) {
    XMLTree reply = Batch({command});
    mxml_node_t* result = Results(reply.get()).at(0);
    mxml_node_t* contents = X::GetElement(result, P::folderContents);
    ASSERT_NE(contents, nullptr);
    bool root = false;
    for (mxml_node_t* item = X::GetFirstChildElement(contents); item != nullptr;
         item = X::GetNextSiblingElement(item)) {
      std::string path, name;
      bool folder = false;
      X::GetString(item, P::path, path);
      X::GetString(item, P::displayName, name);
      X::GetBool(item, P::isFolder, folder);
      EXPECT_TRUE(folder) << path;
      if (path == "/") root = name == "/";
    }
    EXPECT_TRUE(root) << "the root volume is listed as \"/\"";
    bool success = false;
    EXPECT_TRUE(X::GetBool(result, P::success, success) && success);
  }
}

// ---- Sources ---------------------------------------------------------------------------

// Config of an index that records an indexer process.
void WriteRunningConfig(const std::string& indexPath, int32_t pid, int32_t bootTime,
                        int32_t lastTime) {
  KsCreateFolder(indexPath);
  XMLTree config(X::AddElement(nullptr, "Config"));
  X::AddInt(config.get(), "IndexerPID", pid);
  X::AddInt(config.get(), "IndexerPIDBootTime", bootTime);
  X::AddInt(config.get(), "IndexerPIDLastTime", lastTime);
  X::SaveFile(KsJoinPath(indexPath, "Config"), config.get(), 0644);
}

constexpr int32_t kBootTime = 1'700'000'000;

class SourcesTest : public StarterCommandsTest {
 protected:
  void SetUp() override {
    auto services = Settings().GetServices();
    services.bootTime = [] { return int64_t(kBootTime); };
    Settings().SetServices(services);
  }

  StarterSettings::Source& AddSource(int32_t id, bool running, bool remote, bool anonymous,
                                     std::vector<int32_t> users) {
    StarterSettings::Source source;
    source.ID = id;
    source.Name = "Index " + std::to_string(id);
    source.Path = mFiles / ("index" + std::to_string(id) + ".ksindex");
    source.Port = 7000 + id;
    source.AllowRemoteConnection = remote;
    source.AnonymousLogin = anonymous;
    source.AnonymousPasswordHashSHA3_512 = anonymous ? kAnonymousHash : "";
    source.UserUIDs = std::move(users);
    if (running) WriteRunningConfig(source.Path, mIndexer.Pid(), kBootTime, kBootTime + 60);
    Settings().Sources.push_back(source);
    return Settings().Sources.back();
  }

  // The IDs and running flags of a GetSources reply.
  static std::vector<std::pair<int32_t, bool>> Listed(mxml_node_t* reply) {
    std::vector<std::pair<int32_t, bool>> listed;
    for (mxml_node_t* source = X::GetFirstChildElement(reply); source != nullptr;
         source = X::GetNextSiblingElement(source)) {
      EXPECT_EQ(ChildNames(source),
                (std::vector<std::string>{P::sourceKind, P::sourceID, P::sourceName, P::sourceHost,
                                          P::sourcePort, P::sourceRunning}));
      int32_t id = 0;
      bool running = false;
      X::GetInt(source, P::sourceID, id);
      X::GetBool(source, P::sourceRunning, running);
      listed.emplace_back(id, running);
    }
    return listed;
  }

  // The process that the running indexes record: it runs the indexer program.
  fake_indexer::LiveFakeIndexer mIndexer{mFiles / "programs"};
};

TEST_F(SourcesTest, BeforeALoginOnlyNotLoggedInIsAnswered) {
  AddSource(1, true, true, true, {});
  XMLTree reply(mStarter.GetSources(mIdle.get()));
  EXPECT_EQ(X::GetElementName(reply.get()), P::getSourcesResult);
  EXPECT_EQ(Children(reply.get()), (Pairs{{P::notLoggedIn, ""}}));
}

TEST_F(SourcesTest, EachLoginSeesTheSourcesItMayUse) {
  AddUser(1, "admin", kAdminHash, true);
  AddUser(2, "reader", kReaderHash, false);
  AddSource(11, true, true, true, {});    // open to anonymous peers
  AddSource(12, true, true, false, {2});  // for the reader
  AddSource(13, false, true, true, {2});  // stopped
  AddSource(14, true, false, true, {2});  // this machine only

  struct Row {
    const char* user;
    const std::string* hash;
    bool admin;
    std::vector<std::pair<int32_t, bool>> listed;
  };
  const Row rows[] = {
      {"admin", &kAdminHash, true, {{11, true}, {12, true}, {13, false}, {14, true}}},
      {"reader", &kReaderHash, false, {{12, true}}},
      {"", &kAnonymousHash, false, {{11, true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user);
    auto session = LoggedSession(row.user, *row.hash, row.admin);
    XMLTree reply = session->Exchange(X::AddElement(nullptr, P::getSources));
    ASSERT_NE(reply.get(), nullptr);
    EXPECT_EQ(Listed(reply.get()), row.listed);
  }
  StMutexLocker locker(&mStarter.GetMutex());
  EXPECT_EQ(Settings().SearchSourceWithID(13)->Port, 0) << "a stopped index has no port";
  EXPECT_EQ(Settings().SearchSourceWithID(11)->Port, 7011);
}

TEST_F(SourcesTest, RunningMeansTheRecordedProcessOfThisBoot) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const int32_t indexer = mIndexer.Pid();
  const int32_t self = int32_t(::getpid());

  struct Row {
    const char* what;
    int32_t pid, bootTime, lastTime;
    bool running;
  };
  const Row rows[] = {
      {"started in this boot", indexer, kBootTime, kBootTime + 5, true},
      {"boot time read differently, written since the boot", indexer, kBootTime - 2, kBootTime + 5,
       true},
      {"recorded in an earlier boot", indexer, kBootTime - 86400, kBootTime - 3600, false},
      {"process gone", int32_t(child), kBootTime, kBootTime + 5, false},
      {"identifier now used by another program", self, kBootTime, kBootTime + 5, false},
      {"no indexer recorded", 0, 0, 0, false},
  };
  int32_t id = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StarterSettings::Source& source = AddSource(++id, false, false, false, {});
    WriteRunningConfig(source.Path, row.pid, row.bootTime, row.lastTime);
    EXPECT_EQ(mStarter.IsSourceRunning(id), row.running);
    StarterSettings::Source* after = Settings().SearchSourceWithID(id);
    EXPECT_EQ(after->Port, row.running ? 7000 + id : 0);
    const auto& cachedPids = mStarter.GetSourceCaches().pid;
    const auto cached = cachedPids.find(id);
    // The cache keeps a process only while it counts as running.
    EXPECT_EQ(cached == cachedPids.end() ? 0 : cached->second, row.running ? row.pid : 0);
  }
}

TEST_F(SourcesTest, WithoutAReadableConfigTheLastReadingStands) {
  StarterSettings::Source& source = AddSource(21, true, false, false, {});
  const std::string config = KsJoinPath(source.Path, "Config");
  ASSERT_TRUE(mStarter.IsSourceRunning(21));
  for (const char* damage : {"unreadable", "missing"}) {
    SCOPED_TRACE(damage);
    if (std::string(damage) == "unreadable") {
      KsWriteFileAtomic(config, "<Config><IndexerPID>");
    } else {
      KsDeleteFile(config);
    }
    EXPECT_TRUE(mStarter.IsSourceRunning(21));
  }
  EXPECT_FALSE(mStarter.IsSourceRunning(999)) << "no such source";
}

TEST_F(SourcesTest, OnlyIndexesOfTheDaemonAreCheckedOrChanged) {
  StarterSettings::Source& remote = AddSource(31, true, true, false, {});
  remote.Kind = 2;
  EXPECT_FALSE(mStarter.IsSourceRunning(31));
  EXPECT_EQ(Settings().SearchSourceWithID(31)->Port, 7031) << "not the daemon's to clear";
}

// ---- Settings --------------------------------------------------------------------------

// A store holding every kind of secret.
void FillSecrets(StarterSettings& settings) {
  settings.TLSCertificateData = "-----BEGIN CERTIFICATE-----\ncertificate\n";
  settings.TLSPrivateKeyData = "-----BEGIN PRIVATE KEY-----\nsecret key\n";
  settings.TLSPrivateKeyPassphrase = "key passphrase";
  StarterSettings::User user;
  user.UID = 5;
  user.Name = "admin";
  user.PasswordHashSHA3_512 = kAdminHash;
  user.Admin = true;
  settings.Users.push_back(user);
  StarterSettings::User older;
  older.UID = 6;
  older.Name = "older";
  older.PasswordHash = "older sha1 hash";
  settings.Users.push_back(older);
  StarterSettings::Source source;
  source.ID = 40;
  source.Path = "/srv/index.ksindex";
  source.AnonymousLogin = true;
  source.AnonymousPasswordHashSHA3_512 = kAnonymousHash;
  source.EncryptionPassword = "index password";
  settings.Sources.push_back(source);
  StarterSettings::Source older_source;
  older_source.ID = 41;
  older_source.AnonymousPasswordHash = "older anonymous hash";
  settings.Sources.push_back(older_source);
}

TEST_F(StarterCommandsTest, ARemoteReplyInTheClearCarriesNoSecretAndSendingItBackKeepsThem) {
  StarterSettings store;
  FillSecrets(store);
  XMLTree settings;
  store.WriteStarterSettingsToXML(true, settings);
  StarterCommands::RemoveSecrets(settings.get());

  const std::string text = X::SaveAllocString(settings.get());
  for (const char* secret : {"TLSPrivateKeyData", "TLSPrivateKeyPassphrase", "PasswordHash",
                             "AnonymousPasswordHash", "EncryptionPassword", "secret key"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("certificate"), std::string::npos) << "the certificate is public";
  EXPECT_NE(text.find("<UID>5</UID>"), std::string::npos);

  // The client sends the document back, one user renamed; nothing secret is lost.
  X::SetString(X::GetFirstChildElement(X::GetElement(settings.get(), "Users")), "Name", "root");
  StarterSettings updated = store;
  updated.ReadStarterSettingsFromXML(settings.get(), true, false, StarterSettings::CheckOnly);
  StarterCommands::KeepAbsentSecrets(settings.get(), store, updated);
  EXPECT_EQ(updated.TLSPrivateKeyData, store.TLSPrivateKeyData);
  EXPECT_EQ(updated.TLSPrivateKeyPassphrase, store.TLSPrivateKeyPassphrase);
  ASSERT_EQ(updated.Users.size(), 2u);
  EXPECT_EQ(updated.Users[0].Name, "root");
  EXPECT_EQ(updated.Users[0].PasswordHashSHA3_512, kAdminHash);
  EXPECT_EQ(updated.Users[1].PasswordHash, "older sha1 hash");
  ASSERT_EQ(updated.Sources.size(), 2u);
  EXPECT_EQ(updated.Sources[0].AnonymousPasswordHashSHA3_512, kAnonymousHash);
  EXPECT_EQ(updated.Sources[0].EncryptionPassword, "index password");
  EXPECT_EQ(updated.Sources[1].AnonymousPasswordHash, "older anonymous hash");
}

TEST_F(StarterCommandsTest, AGivenSecretReplacesOrClearsTheStoredOne) {
  StarterSettings store;
  FillSecrets(store);
  XMLTree settings;
  store.WriteStarterSettingsToXML(true, settings);
  StarterCommands::RemoveSecrets(settings.get());
  mxml_node_t* user = X::GetFirstChildElement(X::GetElement(settings.get(), "Users"));
  X::AddString(user, "PasswordHashSHA3_512", "new hash");
  mxml_node_t* source = X::GetFirstChildElement(X::GetElement(settings.get(), "Sources"));
  X::AddString(source, "EncryptionPasswordAES256", "");
  // A user the store does not know has nothing to keep.
  mxml_node_t* added = X::AddElement(X::GetElement(settings.get(), "Users"), "User");
  X::AddInt(added, "UID", 99);
  X::AddString(added, "Name", "new");

  StarterSettings updated = store;
  updated.ReadStarterSettingsFromXML(settings.get(), true, false, StarterSettings::CheckOnly);
  StarterCommands::KeepAbsentSecrets(settings.get(), store, updated);
  ASSERT_EQ(updated.Users.size(), 3u);
  EXPECT_EQ(updated.Users[0].PasswordHashSHA3_512, "new hash");
  EXPECT_TRUE(updated.Users[2].PasswordHashSHA3_512.empty());
  EXPECT_TRUE(updated.Sources[0].EncryptionPassword.empty());
  EXPECT_EQ(updated.Sources[0].AnonymousPasswordHashSHA3_512, kAnonymousHash);
}

TEST_F(StarterCommandsTest, SettingsCommandsNeedTheAdministrator) {
  Settings().Name = "Server";
  for (mxml_node_t* command : {Command(P::getStarterSettings), Command(P::setStarterSettings)}) {
    if (X::GetElementName(command) == P::setStarterSettings) {
      X::SetString(X::AddElement(command, P::settings), "Name", "Changed");
    }
    EXPECT_EQ(RunOne(command), (Pairs{{P::notLoggedIn, ""}}));
  }
  EXPECT_EQ(Settings().Name, "Server");
  EXPECT_FALSE(KsFileExists(mHome.SettingsPath()));
}

TEST_F(StarterCommandsTest, SetStarterSettingsAppliesTheDocumentAndWritesTheFile) {
  AddUser(1, "admin", kAdminHash, true);
  Settings().Name = "Before";
  Settings().StarterPortRangeFirst = 6000;
  Settings().StarterPortRangeLast = 6010;
  auto session = LoggedSession("admin", kAdminHash, true);

  // The settings as the client got them, without secrets, with a new name.
  XMLTree got = session->Admin({Command(P::getStarterSettings)});
  ASSERT_NE(got.get(), nullptr);
  mxml_node_t* settings = X::GetElement(Results(got.get()).at(0), P::settings);
  ASSERT_NE(settings, nullptr);
  EXPECT_NE(X::GetElement(X::GetElement(X::GetElement(settings, "Users"), "User"),
                          "PasswordHashSHA3_512"),
            nullptr)
      << "a peer on this machine gets the whole settings";
  StarterCommands::RemoveSecrets(settings);
  X::SetString(settings, "Name", "After");

  mxml_node_t* set = Command(P::setStarterSettings, {}, 3);
  X::AdoptElement(set, X::DuplicateTree(settings));
  XMLTree reply = session->Admin({set, Command(P::setStarterSettings, {}, 4)});
  ASSERT_NE(reply.get(), nullptr);
  const auto results = Results(reply.get());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(Children(results[0]), (Pairs{{P::resultTag, "3"}, {P::success, "true"}}));
  // Without a document nothing is applied, and the client is told so.
  EXPECT_EQ(ChildNames(results[1]),
            (std::vector<std::string>{P::resultTag, P::success, P::errorDescription}));
  EXPECT_EQ(Children(results[1])[1].second, "false");

  StMutexLocker locker(&mStarter.GetMutex());
  EXPECT_EQ(Settings().Name, "After");
  // A command without a document changes nothing, the port range included.
  EXPECT_EQ(Settings().StarterPortRangeFirst, 6000);
  EXPECT_EQ(Settings().StarterPortRangeLast, 6010);
  ASSERT_EQ(Settings().Users.size(), 1u);
  EXPECT_EQ(Settings().Users[0].PasswordHashSHA3_512, kAdminHash) << "the hash was kept";
  XMLTree file(X::LoadFile(mHome.SettingsPath()));
  std::string name;
  EXPECT_TRUE(X::GetString(file.get(), "Name", name));
  EXPECT_EQ(name, "After");
}

// The settings as the daemon holds them before each document of the run-state table.
void SetKnownValues(StarterSettings& settings) {
  settings.Name = "Before";
  settings.StarterPath = "/opt/kestrun/KSServerStarter";
  settings.StarterPortRangeFirst = 6000;
  settings.StarterPortRangeLast = 6010;
  settings.StarterCurrentPort = 6004;
  settings.ErrorCode = 0;
  settings.DaemonMode = false;
  settings.DisableLaunchAtStartup = true;
  settings.IndexerPortRangeFirst = 7000;
  settings.IndexerPortRangeLast = 7100;
  settings.LastUserUID = 5;
  settings.AllowPasswordChange = true;
}

TEST_F(StarterCommandsTest, ASettingsDocumentNeverSetsRunStateAndWhatItLeavesOutIsKept) {
  AddUser(5, "admin", kAdminHash, true);
  auto session = LoggedSession("admin", kAdminHash, true);
  struct Row {
    const char* label;
    std::string elements;  // the children of the document's "Settings"
    int32_t first, last;   // the port range afterwards
    bool disableLaunch;
    bool allowPasswordChange;
    int32_t indexerFirst, indexerLast;
  };
  const Row rows[] = {
      {"only the name", "<Name>After</Name>", 6000, 6010, true, true, 7000, 7100},
      {"with a port range",
       "<Name>After</Name><StarterPortRangeFirst>6100</StarterPortRangeFirst>"
       "<StarterPortRangeLast>6110</StarterPortRangeLast>",
       6100, 6110, true, true, 7000, 7100},
      {"with a fixed port", "<Name>After</Name><StarterFixedPort>6200</StarterFixedPort>", 6200,
       6200, true, true, 7000, 7100},
      {"without ports, other values given",
       "<Name>After</Name><DisableLaunchAtStartup>false</DisableLaunchAtStartup>"
       "<AllowPasswordChange>false</AllowPasswordChange>"
       "<IndexerPortRangeFirst>7200</IndexerPortRangeFirst>"
       "<IndexerPortRangeLast>7300</IndexerPortRangeLast>",
       6000, 6010, false, false, 7200, 7300},
      {"with run state forged",
       "<Name>After</Name><StarterPID>1</StarterPID><StarterPIDBootTime>2</StarterPIDBootTime>"
       "<StarterPIDLastTime>3</StarterPIDLastTime><StarterCurrentPort>1</StarterCurrentPort>"
       "<ErrorCode>100</ErrorCode><DaemonMode>true</DaemonMode>"
       "<StarterPath>/tmp/forged</StarterPath>",
       6000, 6010, true, true, 7000, 7100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    {
      StMutexLocker locker(&mStarter.GetMutex());
      SetKnownValues(Settings());
    }
    XMLTree document(X::LoadString("<Settings>" + row.elements + "</Settings>"));
    mxml_node_t* set = Command(P::setStarterSettings);
    X::AdoptElement(set, X::DuplicateTree(document.get()));
    XMLTree reply = session->Admin({set});
    ASSERT_NE(reply.get(), nullptr);
    EXPECT_EQ(Children(Results(reply.get()).at(0)), (Pairs{{P::success, "true"}}));

    StMutexLocker locker(&mStarter.GetMutex());
    const StarterSettings& s = Settings();
    EXPECT_EQ(s.Name, "After");
    EXPECT_EQ(s.StarterPortRangeFirst, row.first);
    EXPECT_EQ(s.StarterPortRangeLast, row.last);
    EXPECT_EQ(s.DisableLaunchAtStartup, row.disableLaunch);
    EXPECT_EQ(s.AllowPasswordChange, row.allowPasswordChange);
    EXPECT_EQ(s.IndexerPortRangeFirst, row.indexerFirst);
    EXPECT_EQ(s.IndexerPortRangeLast, row.indexerLast);
    // The daemon's own record of itself, whatever the document says.
    EXPECT_EQ(s.StarterCurrentPort, 6004);
    EXPECT_EQ(s.ErrorCode, 0);
    EXPECT_FALSE(s.DaemonMode);
    EXPECT_EQ(s.StarterPath, "/opt/kestrun/KSServerStarter");
    EXPECT_EQ(s.StarterPID, int32_t(getpid()));
    EXPECT_EQ(s.LastUserUID, 5) << "the next user would take a UID in use";
    ASSERT_EQ(s.Users.size(), 1u);
    EXPECT_EQ(s.Users[0].PasswordHashSHA3_512, kAdminHash);

    XMLTree file(X::LoadFile(mHome.SettingsPath()));
    int32_t port = 0;
    EXPECT_TRUE(X::GetInt(file.get(), "StarterCurrentPort", port));
    EXPECT_EQ(port, 6004);
    EXPECT_EQ(X::GetElement(file.get(), "ErrorCode"), nullptr);
    int32_t pid = 0;
    EXPECT_TRUE(X::GetInt(file.get(), "StarterPID", pid));
    EXPECT_EQ(pid, int32_t(getpid()));
  }
}

// A settings file that the store could not read whole is never written over; nor is one
// that cannot be written. Either way the administrator hears why, and nothing changes.
TEST_F(StarterCommandsTest, ASettingsChangeThatCannotBeSavedIsRefusedWithItsReason) {
  struct Row {
    const char* label;
    bool unreadable;  // else: something in the way of the settings file
    const char* reason;
  } rows[] = {
      {"the file could not be read whole", true, "could not be read whole"},
      {"the file cannot be written", false, "could not be"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string file = mHome.SettingsPath();
    std::filesystem::remove_all(file);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    if (row.unreadable) {
      KsWriteFileAtomic(file, "<Settings><Name>Before</Name><Users>", 0600);
    }
    {
      StMutexLocker locker(&mStarter.GetMutex());
      Settings().ReadStarterSettings(true, false, StarterSettings::CheckOnly);
      ASSERT_EQ(Settings().CanWriteSettingsFile(), !row.unreadable);
      Settings().Name = "Before";
      Settings().Users.clear();
      AddUser(1, "admin", kAdminHash, true);
    }
    if (!row.unreadable) std::filesystem::create_directories(file + "/inside");
    const std::string fileBefore = row.unreadable ? KsReadFile(file) : "";
    auto session = LoggedSession("admin", kAdminHash, true);

    mxml_node_t* set = Command(P::setStarterSettings, {}, 8);
    X::AddString(X::AddElement(set, P::settings), "Name", "After");
    XMLTree reply = session->Admin({set});
    ASSERT_NE(reply.get(), nullptr);
    const Pairs items = Children(Results(reply.get()).at(0));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (std::pair<std::string, std::string>{P::resultTag, "8"}));
    EXPECT_EQ(items[1], (std::pair<std::string, std::string>{P::success, "false"}));
    EXPECT_EQ(items[2].first, P::errorDescription);
    EXPECT_NE(items[2].second.find(row.reason), std::string::npos) << items[2].second;

    StMutexLocker locker(&mStarter.GetMutex());
    EXPECT_EQ(Settings().Name, "Before") << "a change that was not saved was kept";
    if (row.unreadable) {
      EXPECT_EQ(KsReadFile(file), fileBefore);
    } else {
      EXPECT_TRUE(KsIsFolder(file));
    }
  }
}

TEST_F(StarterCommandsTest, ASettingsDocumentThatFailsPartWayChangesNothing) {
  AddUser(1, "admin", kAdminHash, true);
  Settings().Name = "Before";
  mStarter.WriteSettingsFile(true);
  const std::string fileBefore = KsReadFile(mHome.SettingsPath());
  auto session = LoggedSession("admin", kAdminHash, true);

  // The name and the users come before the sources, whose password does not decrypt.
  mxml_node_t* set = Command(P::setStarterSettings);
  mxml_node_t* settings = X::AddElement(set, P::settings);
  X::AddString(settings, "Name", "After");
  X::AddElement(settings, "Users");
  mxml_node_t* source = X::AddElement(X::AddElement(settings, "Sources"), "Source");
  X::AddInt(source, "ID", 50);
  X::AddString(source, "EncryptionPasswordAES256", "this is no encrypted password");
  XMLTree reply = session->Admin({set});
  EXPECT_EQ(reply.get(), nullptr) << "a failing command ends the connection without a reply";

  StMutexLocker locker(&mStarter.GetMutex());
  EXPECT_EQ(Settings().Name, "Before");
  EXPECT_EQ(Settings().Users.size(), 1u);
  EXPECT_EQ(KsReadFile(mHome.SettingsPath()), fileBefore);
}

}  // namespace
