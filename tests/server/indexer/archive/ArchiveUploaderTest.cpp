// The archive uploader thread against real servers on 127.0.0.1: every upload action, what
// a failure of each kind reports and leaves behind, the retry and the waiting list, and the
// end of the thread with files in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CPipe.h"
#include "foundation/ExceptionQueue.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "indexer/archive/ArchiveUploader.h"
#include "support/PrivateHome.h"
#include "support/Sandbox.h"
#include "support/UploadServers.h"
#include "support/WaitUntil.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"

using test_support::ReadWholeFile;
using test_support::UploadServer;

namespace {

// Runs an ArchiveUploader thread against local test servers and judges it by the statuses it
// posts, the files the servers received and what is left of the local ones. The fixture starts the
// thread, Send queues requests under the mutex that guards the uploader pointer, and the test's
// thread moves statuses from the action queue into mStatuses, where the helpers look them up by
// path. Ending the thread clears the pointer, which is how StopUploader knows that it is gone. The
// last test checks the same path with the uploader that an Indexer starts for itself.
constexpr char kArchiveName[] = "Main Index.ksarchive";
constexpr char kCatalogueName[] = "KSCatalog.txt";
// The space, like the one in the archive's name, makes each upload to this folder cover a path
// that a URL cannot carry unescaped.
constexpr char kServerFolder[] = "/backups/main index/";

// A xorshift generator: the same size and seed give the same bytes on each run, so a failure can
// be repeated.
std::string Bytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  // The state must not be 0, since xorshift would then yield zeros for ever. Setting the lowest
  // bit means that seeds 2 and 3 give the same sequence; the table test still gets different
  // archives because their sizes differ.
  uint32_t state = seed | 1u;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = char(state);
  }
  return bytes;
}

// Tries the port by binding it on the loopback address and releasing it again. The answer holds
// for that moment only, and a bind refused for lack of rights also counts as not free.
bool PortFree(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = socket >= 0 && ::bind(socket, reinterpret_cast<const sockaddr*>(&address),
                                           sizeof address) == 0;
  if (socket >= 0) ::close(socket);
  return bound;
}

// Replaces whatever the file held. The stream closes on return, so the bytes are written out
// before a request for the file is sent.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// One status the uploader posted.
struct Status {
  std::string path;
  int32_t status = 0;
  int32_t errorKind = 0;
  int32_t libcurlError = 0;
  std::string description;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  // When the test took the status from the queue, which is no earlier than when the uploader
  // posted it.
  std::chrono::steady_clock::time_point when;
};

// Two threads meet here: the uploader's works with mUploader, mExceptions and mActions, while
// mStatuses is touched by the test's thread alone and needs no lock.
class ArchiveUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(mArchives);
    std::filesystem::create_directories(mHome.Root() + "/.ssh");
    StartUploader();
  }

  // The thread must be stopped first: it can still report exceptions until its end, and it holds
  // pointers to members that are destroyed after this. A test that has already stopped it loses
  // nothing, as a null mUploader ends the wait at once.
  void TearDown() override {
    StopUploader();
    EXPECT_EQ(mExceptions.Count(), 0u) << "the uploader reported failures";
  }

  // The thread owns the uploader and is given the address of mUploader to publish itself. Send
  // does not wait for that pointer, so it has to be set by the time this returns.
  void StartUploader() {
    StMutexLocker locker(&mMutex);
    CThread::Launch(
        std::make_unique<ArchiveUploader>(&mUploader, &mMutex, &mExceptions, &mActions));
  }

  // Aborts the thread and waits for its end; true when it ended within the bound.
  bool StopUploader() {
    {
      // Locked for the abort only. Holding the mutex during the wait below would keep the thread
      // from taking it to clear mUploader.
      StMutexLocker locker(&mMutex);
      if (mUploader != nullptr) mUploader->Abort();
    }
    return WaitUntil([this] {
      StMutexLocker locker(&mMutex);
      return mUploader == nullptr;
    });
  }

  // Preferences of the indexer's domain; a negative stall leaves the default.
  void SetPreferences(int64_t stallSeconds, const std::string& caFile) {
    const std::string folder = mHome.ConfigHome() + "/kestrun";
    std::filesystem::create_directories(folder);
    // The file is written anew each time, so a preference left out falls back to its default.
    // Tests call this while the uploader is running and count on the new values for the uploads
    // they send next.
    std::ofstream out(folder + "/com.velmordev.KestrunPro.prefs", std::ios::trunc);
    if (stallSeconds >= 0) out << "ArchiveUploadStallTime = int:" << stallSeconds << "\n";
    if (!caFile.empty()) out << "ArchiveUploadCAFile = string:" << caFile << "\n";
  }

  std::string KnownHosts() const { return mHome.Root() + "/.ssh/known_hosts"; }

  ArchiveUploaderParam Request(const std::string& fileName, int32_t action,
                               const UploadServer* server) const {
    ArchiveUploaderParam request;
    request.localFolder = mArchives + "/";
    request.fileName = fileName;
    request.action = action;
    request.server = "127.0.0.1";
    // The servers are started with the default user and password, so default options give the
    // matching credentials.
    request.user = UploadServer::Options().user;
    request.password = UploadServer::Options().password;
    request.port = server != nullptr ? server->Port() : 0;
    request.uploadPath = kServerFolder;
    // Made in advance on the server's side, so that no upload depends on missing folders being
    // created.
    if (server != nullptr) std::filesystem::create_directories(server->Root() + kServerFolder);
    return request;
  }

  // The lock covers both the check and the call, since the thread clears mUploader when it ends. A
  // failed assertion leaves only this function, not the calling test.
  void Send(ArchiveUploaderParam request) {
    StMutexLocker locker(&mMutex);
    ASSERT_NE(mUploader, nullptr);
    mUploader->AddRequest(std::move(request));
  }

  // Takes the posted statuses until the final one (2 or 3) of path; false at the bound.
  bool WaitForFinal(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      // Looked up before the queue is read, because an earlier wait for another file may already
      // have collected this status.
      if (FinalCount(path) > 0) return true;
      IndexerAction::Action action;
      // Waits at most 0.1 s (the time is in microseconds), so the deadline is checked regularly
      // even when nothing is posted.
      if (!mActions.TimedGet(&action, 100000)) continue;
      EXPECT_EQ(action.kind, IndexerAction::kArchiveUploaderMessage);
      EXPECT_EQ(action.priority, 0);
      // Statuses of other paths are kept as well; dropping them would make a later wait for those
      // files run to its bound.
      mStatuses.push_back({action.path, action.status, action.errorKind, action.libcurlError,
                           action.description, action.bytesDone, action.bytesTotal,
                           std::chrono::steady_clock::now()});
    }
    return FinalCount(path) > 0;
  }

  // Every status posted for path so far, progress included.
  std::vector<Status> StatusesOf(const std::string& path) const {
    std::vector<Status> found;
    for (const Status& status : mStatuses) {
      if (status.path == path) found.push_back(status);
    }
    return found;
  }

  // Adds 1 for each status that is 2 or 3, which lets a test notice a file whose end was reported
  // twice.
  int FinalCount(const std::string& path) const {
    int count = 0;
    for (const Status& status : StatusesOf(path)) count += status.status == 2 || status.status == 3;
    return count;
  }

  // The first final status, or a default one with status 0 when there is none, so a caller's
  // comparison fails instead of reading a missing element.
  Status Final(const std::string& path) const {
    for (const Status& status : StatusesOf(path)) {
      if (status.status == 2 || status.status == 3) return status;
    }
    return {};
  }

  PrivateHome mHome;
  ScopedTempDir mWork;
  // Initialised from mWork, so it has to stay declared after it.
  const std::string mArchives = mWork / "archives";
  CMutex mMutex;
  // Not owned: the thread owns the object. Read it only with mMutex held.
  ArchiveUploader* mUploader = nullptr;
  ExceptionQueue mExceptions{-1};
  CPipe<IndexerAction::Action> mActions{-1};
  std::vector<Status> mStatuses;
};

// Which file the CA preference names: none at all, the authority of the servers' certificate, an
// unrelated authority, or a path where no file exists.
enum class Authorities { kNone, kOurs, kOther, kMissingFile };
// What known_hosts holds for the server: nothing, the key it really presents, or a different key
// for the same address.
enum class HostKeys { kNone, kServers, kOther };

struct UploadCase {
  const char* name;
  const char* mode;  // the server's
  int32_t action;
  Authorities authorities;
  HostKeys hostKeys;
  const char* server;    // the host the request names; null: 127.0.0.1
  const char* password;  // null: the server's
  int32_t status;
  int32_t errorKind;
  int32_t libcurlError;
};

// One row per upload action and per kind of failure: what the status says, what the
// server holds and what is left of the local archive and catalogue.
TEST_F(ArchiveUploaderTest, EachActionAndEachFailure) {
  // The last three numbers of a row are the expected status, error kind and libcurl code. Kind 1
  // goes with a malformed URL (3) or an unresolved host (6), kind 2 with a refused login (67), and
  // kind 4 with the rest: a partial file (18), an HTTP error (22), failed peer verification (60)
  // and an unusable CA file (77).
  const UploadCase cases[] = {
      {"ftp", "ftp", 1000, Authorities::kNone, HostKeys::kNone, nullptr, nullptr, 2, 0, 0},
      {"implicit ftps", "ftps-implicit", 1001, Authorities::kOurs, HostKeys::kNone, nullptr,
       nullptr, 2, 0, 0},
      {"ftp, TLS on control", "ftp-tls", 1002, Authorities::kOurs, HostKeys::kNone, nullptr,
       nullptr, 2, 0, 0},
      {"sftp", "sftp", 1003, Authorities::kNone, HostKeys::kServers, nullptr, nullptr, 2, 0, 0},
      {"http", "http", 1004, Authorities::kNone, HostKeys::kNone, nullptr, nullptr, 2, 0, 0},
      {"https", "https", 1005, Authorities::kOurs, HostKeys::kNone, nullptr, nullptr, 2, 0, 0},
      {"cut at 4,096 bytes, 226", "ftp-cut", 1000, Authorities::kNone, HostKeys::kNone, nullptr,
       nullptr, 3, 4, 18},
      {"http 403", "http403", 1004, Authorities::kNone, HostKeys::kNone, nullptr, nullptr, 3, 4,
       22},
      {"wrong password", "ftp", 1000, Authorities::kNone, HostKeys::kNone, nullptr, "wrong", 3, 2,
       67},
      {"sftp wrong password", "sftp", 1003, Authorities::kNone, HostKeys::kServers, nullptr,
       "wrong", 3, 2, 67},
      {"unknown host", "ftp", 1000, Authorities::kNone, HostKeys::kNone, "nohost.invalid", nullptr,
       3, 1, 6},
      {"not a host", "ftp", 1000, Authorities::kNone, HostKeys::kNone, "two words", nullptr, 3, 1,
       3},
      {"sftp, no known host key", "sftp", 1003, Authorities::kNone, HostKeys::kNone, nullptr,
       nullptr, 3, 4, 60},
      {"sftp, another host key", "sftp", 1003, Authorities::kNone, HostKeys::kOther, nullptr,
       nullptr, 3, 4, 60},
      {"https, no CA", "https", 1005, Authorities::kNone, HostKeys::kNone, nullptr, nullptr, 3, 4,
       60},
      {"https, another CA", "https", 1005, Authorities::kOther, HostKeys::kNone, nullptr, nullptr,
       3, 4, 60},
      {"https, CA file missing", "https", 1005, Authorities::kMissingFile, HostKeys::kNone, nullptr,
       nullptr, 3, 4, 77},
      {"implicit ftps, no CA", "ftps-implicit", 1001, Authorities::kNone, HostKeys::kNone, nullptr,
       nullptr, 3, 4, 60},
  };

  ScopedTempDir servers;
  const test_support::TestCertificates certificates =
      test_support::MakeTestCertificates(servers.Path());
  const std::string hostKey = servers / "host_key";
  const std::string otherKey = servers / "other_key";
  test_support::MakeHostKey(hostKey);
  test_support::MakeHostKey(otherKey);
  // Declared after the servers' folder, so the servers are destroyed before the folder they work
  // in is removed.
  std::map<std::string, std::unique_ptr<UploadServer>> running;
  // Starts a server the first time a mode is asked for and hands the same one to later rows. Its
  // files and its password record therefore outlast a row, which is why the loop removes the copy
  // and compares the record with an earlier reading.
  auto server = [&](const std::string& mode) -> UploadServer& {
    auto& slot = running[mode];
    if (!slot) {
      UploadServer::Options options;
      options.certFile = certificates.certFile;
      options.keyFile = certificates.keyFile;
      if (mode == "sftp") options.hostKey = hostKey;
      if (mode == "http403") options.status = 403;
      // http403 is no mode of its own but the plain http server told to answer 403; its separate
      // key keeps it apart from the one that accepts uploads.
      slot = std::make_unique<UploadServer>(mode == "http403" ? "http" : mode, servers / mode,
                                            options);
    }
    return *slot;
  };

  const std::string archivePath = mArchives + "/" + kArchiveName;
  const std::string cataloguePath = mArchives + "/" + kCatalogueName;
  const std::string catalogue = std::string(kArchiveName) + "\nolder.ksarchive\n";
  uint32_t seed = 1;
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    UploadServer& target = server(c.mode);
    ASSERT_NE(target.Port(), 0);
    // Each row's archive is 1,000 bytes longer than the last, starting at 17,667, so a copy from
    // an earlier row cannot pass for this one. All are longer than the 4,096 bytes at which the
    // cutting server stops.
    const std::string archive = Bytes(16667 + seed * 1000, seed);
    ++seed;
    // Written for each row, because a successful upload leaves the local archive empty.
    WriteFile(archivePath, archive);
    WriteFile(cataloguePath, catalogue);
    const std::string passwordsBefore = target.PasswordRecord();

    SetPreferences(-1, c.authorities == Authorities::kOurs          ? certificates.caFile
                       : c.authorities == Authorities::kOther       ? certificates.otherCaFile
                       : c.authorities == Authorities::kMissingFile ? servers / "absent.pem"
                                                                    : "");
    // A key left by the previous row would make an unknown server look known. Removing a file that
    // is not there is no error.
    std::filesystem::remove(KnownHosts());
    if (c.hostKeys == HostKeys::kServers) {
      // As the README tells an administrator to.
      ASSERT_EQ(test_support::RunProgram("/usr/bin/ssh-keyscan",
                                         {"-p", std::to_string(target.Port()), "127.0.0.1"},
                                         KnownHosts()),
                0);
    } else if (c.hostKeys == HostKeys::kOther) {
      // The form known_hosts uses for a port of its own: the address in brackets, the port, then
      // the key type and key, which the .pub file supplies.
      std::ofstream(KnownHosts()) << "[127.0.0.1]:" << target.Port() << " "
                                  << ReadWholeFile(otherKey + ".pub");
    }

    ArchiveUploaderParam request = Request(kArchiveName, c.action, &target);
    if (c.server != nullptr) request.server = c.server;
    if (c.password != nullptr) request.password = c.password;
    Send(request);
    // The catalogue follows only where the archive should arrive. A row that fails does not wait
    // for a second file, whose statuses could then turn up in the next row.
    const bool sent = c.status == 2;
    if (sent) {
      request.fileName = kCatalogueName;
      Send(request);
    }
    ASSERT_TRUE(WaitForFinal(archivePath));
    const Status final = Final(archivePath);
    EXPECT_EQ(FinalCount(archivePath), 1);
    EXPECT_EQ(final.status, c.status) << final.description;
    EXPECT_EQ(final.errorKind, c.errorKind) << final.description;
    EXPECT_EQ(final.libcurlError, c.libcurlError) << final.description;
    EXPECT_FALSE(final.description.empty());
    EXPECT_EQ(final.description.find(UploadServer::Options().password), std::string::npos);

    const std::string copy = target.Root() + kServerFolder + kArchiveName;
    if (sent) {
      ASSERT_TRUE(WaitForFinal(cataloguePath));
      EXPECT_EQ(Final(cataloguePath).status, 2) << Final(cataloguePath).description;
      EXPECT_EQ(ReadWholeFile(copy), archive);
      EXPECT_EQ(ReadWholeFile(target.Root() + kServerFolder + kCatalogueName), catalogue);
      // The archive stays listed, empty; the catalogue is left as it was.
      EXPECT_TRUE(std::filesystem::exists(archivePath));
      EXPECT_EQ(std::filesystem::file_size(archivePath), 0u);
      EXPECT_EQ(ReadWholeFile(cataloguePath), catalogue);
    } else {
      // After a failure the server has no whole copy, so the local archive must still hold all its
      // bytes.
      EXPECT_EQ(ReadWholeFile(archivePath), archive);
      if (c.libcurlError == 22) {
        EXPECT_FALSE(std::filesystem::exists(copy));
      }
      // The server acknowledges the transfer although it kept only the start, so success has to be
      // judged by the byte count. In this seventh row the archive has 23,667 bytes and the
      // description must contain "4096 of 23667".
      if (c.libcurlError == 18) {
        EXPECT_EQ(ReadWholeFile(copy), archive.substr(0, 4096));
        EXPECT_NE(final.description.find("4096 of " + std::to_string(archive.size())),
                  std::string::npos)
            << final.description;
      }
    }
    if (c.hostKeys != HostKeys::kServers && c.action == 1003) {
      // A server whose key is not known never sees the password.
      EXPECT_EQ(target.PasswordRecord(), passwordsBefore);
    }
    // Gives the check above its meaning: if the record did not grow when a password does arrive,
    // an unchanged record would prove nothing.
    if (std::string(c.mode) == "sftp" && c.hostKeys == HostKeys::kServers) {
      EXPECT_NE(target.PasswordRecord(), passwordsBefore) << "the recorder records nothing";
    }
    if (std::filesystem::exists(copy)) std::filesystem::remove(copy);
    // All rows use the same path, so a final status left here would end the next row's wait at
    // once.
    mStatuses.clear();
  }
}

// A first time-out waits for its one retry, retries run one at a time once nothing else is
// in flight, and a request that comes while a retry runs waits behind it. A file of 0 bytes
// sends no progress; one that cannot be opened is dropped without a status.
TEST_F(ArchiveUploaderTest, RetryOnceThenWaitingList) {
  ScopedTempDir servers;
  UploadServer silent("http-silent", servers / "silent", {});
  UploadServer ftp("ftp", servers / "ftp", {});
  ASSERT_TRUE(silent.Port() && ftp.Port());
  // Two seconds without progress count as a stall; the time limits below are worked out from this.
  SetPreferences(2, "");
  // Both of 0 bytes, so that both stall together: libcurl waits a second for a "100
  // Continue" before it sends any body.
  WriteFile(mArchives + "/stalled.ksarchive", "");
  WriteFile(mArchives + "/empty.ksarchive", "");
  WriteFile(mArchives + "/" + kCatalogueName, "stalled.ksarchive\n");
  WriteFile(mArchives + "/later.ksarchive", "later");

  const auto start = std::chrono::steady_clock::now();
  Send(Request("stalled.ksarchive", 1004, &silent));
  Send(Request("empty.ksarchive", 1004, &silent));
  // This file is never written, so the uploader cannot open it.
  Send(Request("missing.ksarchive", 1000, &ftp));
  Send(Request(kCatalogueName, 1000, &ftp));
  // The catalogue goes at once, beside the two stalling uploads.
  ASSERT_TRUE(WaitForFinal(mArchives + "/" + kCatalogueName));
  EXPECT_EQ(Final(mArchives + "/" + kCatalogueName).status, 2);
  // Less than one stall time, so the catalogue cannot have waited for either of the stalled
  // uploads to give up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Past the first stall (2 s) the first retry runs: a new request waits behind it.
  CThread::Sleep(2.8);
  // Both first attempts gave up at about 2 s. One retry now runs until about 4 s and the other
  // from then until about 6 s, so neither file has a final status yet.
  EXPECT_EQ(FinalCount(mArchives + "/stalled.ksarchive"), 0);
  Send(Request("later.ksarchive", 1000, &ftp));

  // The order of the names does not matter, as each wait also collects the statuses of the other
  // files.
  for (const char* name : {"stalled.ksarchive", "empty.ksarchive", "later.ksarchive"}) {
    ASSERT_TRUE(WaitForFinal(mArchives + "/" + name)) << name;
  }
  const Status stalled = Final(mArchives + "/stalled.ksarchive");
  const Status empty = Final(mArchives + "/empty.ksarchive");
  const Status later = Final(mArchives + "/later.ksarchive");
  for (const Status& timedOut : {stalled, empty}) {
    SCOPED_TRACE(timedOut.path);
    EXPECT_EQ(FinalCount(timedOut.path), 1);
    EXPECT_EQ(timedOut.status, 3);
    EXPECT_EQ(timedOut.errorKind, 4);
    // 28 is libcurl's code for a time-out.
    EXPECT_EQ(timedOut.libcurlError, 28) << timedOut.description;
    // Two stalls of 2 s each.
    EXPECT_GE(timedOut.when - start, std::chrono::milliseconds(3800));
  }
  EXPECT_EQ(later.status, 2) << later.description;
  // The retries run one at a time, and the later request after both.
  const auto apart =
      stalled.when > empty.when ? stalled.when - empty.when : empty.when - stalled.when;
  // The second retry starts when the first has ended and then stalls for 2 s itself. Retries
  // running side by side would end almost together.
  EXPECT_GE(apart, std::chrono::milliseconds(1500));
  EXPECT_GT(later.when, empty.when);
  EXPECT_GT(later.when, stalled.when);
  // Checked last, when files sent after this one are finished, so a status for it would have been
  // collected by now.
  EXPECT_TRUE(StatusesOf(mArchives + "/missing.ksarchive").empty());
  // Both uploads lasted over 4 s: a file of 0 bytes sends no progress.
  for (const char* name : {"stalled.ksarchive", "empty.ksarchive"}) {
    for (const Status& status : StatusesOf(mArchives + "/" + name)) {
      EXPECT_NE(status.status, 1) << "progress for a file of 0 bytes";
    }
  }
  // An upload that had to wait ends like any other: once it is sent, the local archive is emptied.
  EXPECT_EQ(std::filesystem::file_size(mArchives + "/later.ksarchive"), 0u);
}

// A file that takes long reports its progress, not in its first second; at its end the
// thread reports each file still in flight as failed (42), leaves the archive as it is, and
// ends.
TEST_F(ArchiveUploaderTest, ProgressThenEndWithFilesInFlight) {
  ScopedTempDir servers;
  UploadServer silent("http-silent", servers / "silent", {});
  ASSERT_TRUE(silent.Port());
  const std::string archive = Bytes(20000, 3);
  const std::string path = mArchives + "/" + kArchiveName;
  WriteFile(path, archive);
  // Taken before the request is sent, so the times measured from it include the whole upload.
  const auto start = std::chrono::steady_clock::now();
  Send(Request(kArchiveName, 1004, &silent));
  // Takes at most one status per call and finds it on the next, when the list is searched again.
  // WaitForFinal would not do here, as it waits for the end of the upload.
  const auto progressed = [this, &path] {
    for (const Status& status : StatusesOf(path)) {
      if (status.status == 1) return true;
    }
    IndexerAction::Action action;
    if (mActions.TimedGet(&action, 10000)) {
      mStatuses.push_back({action.path, action.status, action.errorKind, action.libcurlError,
                           action.description, action.bytesDone, action.bytesTotal,
                           std::chrono::steady_clock::now()});
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(progressed));
  // Up to here only progress may have come: a final status would mean that the upload was over
  // before the thread is stopped.
  for (const Status& status : StatusesOf(path)) {
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.bytesTotal, int64_t(archive.size()));
    EXPECT_LE(status.bytesDone, status.bytesTotal);
    EXPECT_GE(status.when - start, std::chrono::seconds(1));
  }
  // Stopped while the server still owes its answer, so the file is in flight when the thread ends.
  ASSERT_TRUE(StopUploader());
  // The thread is gone, but the status it posted before ending is still in the queue.
  ASSERT_TRUE(WaitForFinal(path));
  const Status final = Final(path);
  EXPECT_EQ(final.status, 3);
  EXPECT_EQ(final.errorKind, 4);
  // 42 is libcurl's code for a transfer aborted by a callback, which tells this end from a
  // time-out (28).
  EXPECT_EQ(final.libcurlError, 42);
  EXPECT_EQ(ReadWholeFile(path), archive);
}

// Port 0 and below: the scheme's own port (80 for http). Needs that port: run as root with
// nothing listening there.
TEST_F(ArchiveUploaderTest, PortZeroIsTheSchemesDefault) {
  if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
  if (!PortFree(80)) GTEST_SKIP() << "port 80 is taken";
  ScopedTempDir servers;
  UploadServer::Options options;
  options.port = 80;
  UploadServer http("http", servers / "http", options);
  ASSERT_EQ(http.Port(), 80);
  // The server listens on 80 in both rounds, so an upload arrives only if 0 and -7 are both
  // replaced by the scheme's port.
  for (const int32_t port : {0, -7}) {
    SCOPED_TRACE(port);
    WriteFile(mArchives + "/" + kArchiveName, "archive");
    ArchiveUploaderParam request = Request(kArchiveName, 1004, &http);
    // Overrides the server's real port, which Request has filled in.
    request.port = port;
    Send(request);
    ASSERT_TRUE(WaitForFinal(mArchives + "/" + kArchiveName));
    EXPECT_EQ(Final(mArchives + "/" + kArchiveName).status, 2)
        << Final(mArchives + "/" + kArchiveName).description;
    EXPECT_EQ(ReadWholeFile(http.Root() + kServerFolder + kArchiveName), "archive");
    // Both rounds send the same bytes under the same name, so the first copy must go or it would
    // pass for the second.
    std::filesystem::remove(http.Root() + kServerFolder + kArchiveName);
    mStatuses.clear();
  }
}

// The index's own uploader: there once the index is open, reporting on the indexer's action
// queue, and gone once the index is closed.
TEST(IndexArchiveUploader, StartsWithTheOpenIndexAndEndsWhenItCloses) {
  PrivateHome home;
  ScopedTempDir work;
  Indexer indexer("/x/KSServerFileIndexer", {});
  // Creating an Indexer starts no uploader; only opening an index does.
  EXPECT_EQ(indexer.GetArchiveUploader(), nullptr);
  indexer.OpenIndex(work / "Main Index.ksindex");
  ASSERT_NE(indexer.GetArchiveUploader(), nullptr);

  UploadServer ftp("ftp", work / "ftp", {});
  ASSERT_NE(ftp.Port(), 0);
  std::filesystem::create_directories(ftp.Root() + "/up");
  WriteFile(work / "a.ksarchive", "archive");
  ArchiveUploaderParam request;
  request.localFolder = work.Path() + "/";
  request.fileName = "a.ksarchive";
  request.action = ArchiveUploaderParam::kFtp;
  request.server = "127.0.0.1";
  request.port = ftp.Port();
  request.user = UploadServer::Options().user;
  request.password = UploadServer::Options().password;
  request.uploadPath = "/up/";
  {
    // The indexer guards its uploader pointer with this mutex, as the fixture does with its own.
    StMutexLocker locker(&indexer.mArchiveUploaderMutex);
    indexer.GetArchiveUploader()->AddRequest(request);
  }
  IndexerAction::Action action;
  // Takes just one action and expects it to be the final status. That works because progress is
  // not reported in an upload's first second, and these few bytes are sent well within it.
  ASSERT_TRUE(WaitUntil([&] { return indexer.mActionQueue.TimedGet(&action, 10000); }));
  EXPECT_EQ(action.kind, IndexerAction::kArchiveUploaderMessage);
  EXPECT_EQ(action.status, 2) << action.description;
  EXPECT_EQ(ReadWholeFile(ftp.Root() + "/up/a.ksarchive"), "archive");

  indexer.CloseIndex();
  // Read without waiting, so CloseIndex may return only once the uploader is gone.
  EXPECT_EQ(indexer.GetArchiveUploader(), nullptr);
}

}  // namespace
