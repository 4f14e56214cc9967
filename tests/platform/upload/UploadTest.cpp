// The upload layer against real servers on 127.0.0.1: addresses, what counts as sent, the
// sizes of a cut upload, the stall limit, progress, and the emptying of a sent file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/Sandbox.h"
#include "support/UploadServers.h"
#include "support/WaitUntil.h"
#include "upload/KsUpload.h"

using test_support::ReadWholeFile;
using test_support::UploadServer;

namespace {

// One target and the exact address expected for it.
struct AddressCase {
  KsUploadScheme scheme;
  std::string host;
  int32_t port;
  std::string folder;
  std::string fileName;
  std::string url;  // empty: refused
};

// The accepted rows show the rules at work: ports 0 and -4 are left out while 2121 is written,
// "//up//dir/" loses its empty segments and becomes "/up/dir/", and an empty folder puts the file
// at the root. Reserved characters and non-ASCII bytes are encoded one byte at a time with
// lower-case hex digits, so "a&b=c+d" becomes "a%26b%3dc%2bd".
TEST(UploadAddress, EachSegmentEncodedAndOnlyRealHostsTaken) {
  const AddressCase cases[] = {
      {KsUploadScheme::kFtp, "127.0.0.1", 0, "/backups/index/", "Main Index.ksarchive",
       "ftp://127.0.0.1/backups/index/Main%20Index.ksarchive"},
      {KsUploadScheme::kFtpControlTls, "files.example.com", 2121, "/", "KSCatalog.txt",
       "ftp://files.example.com:2121/KSCatalog.txt"},
      {KsUploadScheme::kFtps, "files.example.com.", -4, "/a b/", "x",
       "ftps://files.example.com./a%20b/x"},
      {KsUploadScheme::kSftp, "nohost.invalid", 22, "/", "a#b?c%d.txt",
       "sftp://nohost.invalid:22/a%23b%3fc%25d.txt"},
      {KsUploadScheme::kHttp, "[::1]", 8080, "//up//dir/", "caf\xc3\xa9.ksarchive",
       "http://[::1]:8080/up/dir/caf%c3%a9.ksarchive"},
      {KsUploadScheme::kHttps, "10.0.0.7", 0, "", "a&b=c+d", "https://10.0.0.7/a%26b%3dc%2bd"},
      // Refused: not a host name, an IPv4 address or a bracketed IPv6 address.
      {KsUploadScheme::kFtp, "", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "two words", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "host/path", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "user@host", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "host:21", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "::1", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "[not-v6]", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "-dash.example.com", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "under_score.example", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "1.2.3", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "300.1.1.1", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, std::string(64, 'a') + ".example", 0, "/", "f", ""},
      {KsUploadScheme::kFtp, "host\r\nUSER x", 0, "/", "f", ""},
      // A port beyond 16 bits, and no file.
      {KsUploadScheme::kFtp, "127.0.0.1", 70000, "/", "f", ""},
      {KsUploadScheme::kFtp, "127.0.0.1", 21, "/", "", ""},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE("host \"" + c.host + "\", file \"" + c.fileName + "\"");
    KsUploadTarget target;
    target.scheme = c.scheme;
    target.host = c.host;
    target.port = c.port;
    target.folder = c.folder;
    target.fileName = c.fileName;
    // Set in each case, so the exact comparison of the address would show it leaking in.
    target.password = "never in an address";
    std::string url, error;
    const bool built = KsUploadAddress(target, url, error);
    EXPECT_EQ(built, !c.url.empty()) << error;
    // For a refused target this also requires that the address is left empty.
    EXPECT_EQ(url, c.url);
    if (!built) {
      EXPECT_FALSE(error.empty());
    }
  }
}

// Writes in place: an existing file is cut and refilled but stays the same file, which the
// identity checks below depend on. The stream closes on return, so the bytes are there for a
// following stat().
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Produces the same bytes on each run from a fixed start value. The contents vary throughout, so a
// lost, repeated or swapped block shows up when files are compared. The unsigned shifts drop their
// high bits by definition.
std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 2463534242u;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = char(state);
  }
  return bytes;
}

// A sent file may be emptied only while its path still names the same device, inode and size, and
// is not a link. Each step below changes one thing about the path and expects the contents to
// survive.
TEST(UploadEmptySentFile, OnlyTheVeryFileThatWasSent) {
  ScopedTempDir folder;
  const std::string path = folder / "Main Index.ksarchive";
  // Takes the identity the way a sender would have noted it: device, inode and size at that
  // moment.
  auto identity = [](const std::string& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return KsSentFile{uint64_t(status.st_dev), uint64_t(status.st_ino), int64_t(status.st_size)};
  };

  WriteFile(path, "archive bytes");
  const KsSentFile sent = identity(path);
  EXPECT_TRUE(KsEmptySentFile(path, sent));
  // Emptied means cut to zero bytes; the file itself stays in place.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // A new archive renamed over the sent one keeps its bytes.
  WriteFile(path, "first");
  const KsSentFile first = identity(path);
  WriteFile(folder / "new", "the next archive");
  // The path now names another inode, and the size differs as well (5 bytes noted, 16 present), so
  // the note no longer fits.
  std::filesystem::rename(folder / "new", path);
  EXPECT_FALSE(KsEmptySentFile(path, first));
  EXPECT_EQ(ReadWholeFile(path), "the next archive");

  // The same file grown since it was sent, a symbolic link to it, and a path that is gone.
  const KsSentFile before = identity(path);
  // Rewriting in place keeps the inode, so only the size can give the change away: 16 bytes were
  // noted and 23 are there now.
  WriteFile(path, "the next archive, grown");
  EXPECT_FALSE(KsEmptySentFile(path, before));
  const KsSentFile now = identity(path);
  // Following the link would lead to the same device, inode and size as in now, so the refusal has
  // to come from the path being a link.
  std::filesystem::create_symlink(path, folder / "link");
  EXPECT_FALSE(KsEmptySentFile(folder / "link", now));
  EXPECT_EQ(ReadWholeFile(path), "the next archive, grown");
  EXPECT_FALSE(KsEmptySentFile(folder / "missing", now));
  // A call that opened the path with creation allowed would leave an empty file here.
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

// One session, driven until every transfer has ended (bounded).
std::map<uint64_t, KsUploadResult> RunAll(KsUploadSession& session) {
  std::map<uint64_t, KsUploadResult> results;
  // Bounds the loop so that a hanging transfer fails the test instead of blocking the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (session.Count() > 0 && std::chrono::steady_clock::now() < deadline) {
    // A result is handed out by the turn in which its transfer ended, so it is collected by id
    // here. A cancelled transfer gives none.
    for (auto& [id, result] : session.Perform(100)) results[id] = std::move(result);
  }
  // Does not stop the test, so the callers check the number of results before they look at one.
  EXPECT_EQ(session.Count(), 0u) << "transfers still running at the bound";
  return results;
}

// Gives each test a temporary folder for sources and server roots, and a way to aim at a running
// server.
class UploadTransfers : public ::testing::Test {
 protected:
  // Also creates the "up" folder under the server's root, so the target folder exists before the
  // upload begins.
  KsUploadTarget Target(KsUploadScheme scheme, const UploadServer& server,
                        const std::string& fileName) {
    KsUploadTarget target;
    target.scheme = scheme;
    target.host = "127.0.0.1";
    target.port = server.Port();
    target.folder = "/up/";
    target.fileName = fileName;
    // Taken from default options, which match the servers here because no test changes the user or
    // password.
    target.user = UploadServer::Options().user;
    target.password = UploadServer::Options().password;
    std::filesystem::create_directories(server.Root() + "/up");
    return target;
  }

  // As a fixture member it outlives the servers and sessions that are local to a test body, so
  // their files stay in place until those are gone.
  ScopedTempDir mFolder;
};

// Sizes, progress and the server's answer for whole, cut and refused uploads, all at once
// on one session.
TEST_F(UploadTransfers, WholeCutAndRefusedFilesOnOneSession) {
  UploadServer ftp("ftp", mFolder / "ftp", {});
  UploadServer cut("ftp-cut", mFolder / "cut", {});
  UploadServer::Options refusing;
  refusing.status = 403;
  UploadServer http403("http", mFolder / "http403", refusing);
  UploadServer http("http", mFolder / "http", {});
  // A port of 0 means the server did not come up. Stopping here avoids a string of misleading
  // transfer errors.
  ASSERT_TRUE(ftp.Port() && cut.Port() && http403.Port() && http.Port());

  // Three MiB, 3,145,728 bytes.
  const std::string big = Bytes(3 << 20);
  // More than the 4,096 bytes the cutting server keeps, so the cut is certain to show.
  const std::string small = Bytes(16667);
  WriteFile(mFolder / "big", big);
  WriteFile(mFolder / "small", small);
  WriteFile(mFolder / "empty", "");

  KsUploadSession session;
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> progress;
  auto start = [&](const std::string& file, const KsUploadTarget& target) {
    // Copied into the callback, which runs long after this lambda has returned, while progress is
    // held by reference. The two uploads named small.bin share one entry, which the checks below
    // leave alone.
    const std::string label = target.fileName;
    const uint64_t id = session.Start(mFolder / file, target, {}, {},
                                      [&progress, label](int64_t sent, int64_t total) {
                                        progress[label].emplace_back(sent, total);
                                      });
    EXPECT_NE(id, 0u);
    return id;
  };
  const uint64_t whole = start("big", Target(KsUploadScheme::kFtp, ftp, "Main Index.ksarchive"));
  const uint64_t empty = start("empty", Target(KsUploadScheme::kHttp, http, "empty.txt"));
  const uint64_t cutShort = start("small", Target(KsUploadScheme::kFtp, cut, "small.bin"));
  const uint64_t refused = start("small", Target(KsUploadScheme::kHttp, http403, "small.bin"));
  // A source that can't be used is turned down at once with id 0, so it never becomes a transfer.
  // The same goes for the symbolic link below, and neither adds to the four results expected.
  EXPECT_EQ(session.Start(mFolder / "missing", Target(KsUploadScheme::kFtp, ftp, "x"), {}, {}, {}),
            0u);
  std::filesystem::create_symlink(mFolder / "small", mFolder / "link");
  EXPECT_EQ(session.Start(mFolder / "link", Target(KsUploadScheme::kFtp, ftp, "x"), {}, {}, {}),
            0u);

  auto results = RunAll(session);
  // Must hold before the lookups, because indexing the map with an absent id would quietly create
  // a default result.
  ASSERT_EQ(results.size(), 4u);

  const KsUploadResult& sent = results[whole];
  EXPECT_EQ(sent.code, 0) << sent.description;
  EXPECT_EQ(sent.bytesSent, int64_t(big.size()));
  // The size found on the server is compared as well as the count sent, since a success reply
  // alone does not prove that the whole file arrived.
  EXPECT_EQ(sent.serverSize, int64_t(big.size()));
  EXPECT_EQ(ReadWholeFile(ftp.Root() + "/up/Main Index.ksarchive"), big);
  EXPECT_EQ(sent.file.size, int64_t(big.size()));
  // Progress only ever grows, and counts the file's own size.
  ASSERT_FALSE(progress["Main Index.ksarchive"].empty());
  int64_t last = 0;
  for (const auto& [done, total] : progress["Main Index.ksarchive"]) {
    EXPECT_GE(done, last);
    last = done;
    // A total of 0 is accepted in a report, but a nonzero one must be the size of the file.
    if (total != 0) {
      EXPECT_EQ(total, int64_t(big.size()));
    }
  }

  EXPECT_EQ(results[empty].code, 0) << results[empty].description;
  EXPECT_EQ(results[empty].responseCode, 201);
  EXPECT_TRUE(std::filesystem::exists(http.Root() + "/up/empty.txt"));
  // An empty file has no other total to report. The loop also passes when no progress came at all.
  for (const auto& [done, total] : progress["empty.txt"]) EXPECT_EQ(total, 0);

  // The cut server answered 226 and holds 4,096 bytes: not sent, with both sizes.
  const KsUploadResult& partial = results[cutShort];
  EXPECT_EQ(partial.code, upload_code::kPartialFile);
  // All 16,667 bytes left this side, so the count sent can't reveal the loss; the 4,096 found on
  // the server does.
  EXPECT_EQ(partial.bytesSent, int64_t(small.size()));
  EXPECT_EQ(partial.serverSize, 4096);
  EXPECT_NE(partial.description.find("4096 of 16667"), std::string::npos) << partial.description;

  const KsUploadResult& denied = results[refused];
  EXPECT_EQ(denied.code, upload_code::kHttpReturnedError) << denied.description;
  // The server's status is kept beside the transfer code, so a caller can tell which refusal it
  // was.
  EXPECT_EQ(denied.responseCode, 403);
  EXPECT_NE(denied.description.find("403"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(http403.Root() + "/up/small.bin"));
}

// A server that takes the connection and never answers ends the upload at the stall limit
// with 28, instead of holding it for ever.
TEST_F(UploadTransfers, SilentServerEndsAtTheStallLimit) {
  UploadServer silent("http-silent", mFolder / "silent", {});
  ASSERT_TRUE(silent.Port());
  WriteFile(mFolder / "file", Bytes(1000));
  KsUploadSession session;
  KsUploadLimits limits;
  // Short enough for a test, while the thousand bytes to send are far too few to keep the transfer
  // busy that long.
  limits.stallSeconds = 2;
  session.Start(mFolder / "file", Target(KsUploadScheme::kHttp, silent, "file"), limits, {}, {});
  // The clock starts after Start(), so the time seen can fall a little short of the limit. That is
  // why the lower bound is 1.5 s and not 2.
  const auto begin = std::chrono::steady_clock::now();
  auto results = RunAll(session);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.begin()->second.code, upload_code::kOperationTimedOut)
      << results.begin()->second.description;
  EXPECT_GE(seconds, 1.5);
  // Well above the limit for slow machines, yet low enough to show that the stall limit ended the
  // upload and not some much longer wait.
  EXPECT_LT(seconds, 15.0);
}

// A refused address ends at the next turn without a connection; a cancelled transfer ends
// without a result, and the session goes on with the others.
TEST_F(UploadTransfers, RefusedAddressAndCancel) {
  UploadServer ftp("ftp", mFolder / "ftp", {});
  ASSERT_TRUE(ftp.Port());
  WriteFile(mFolder / "file", Bytes(5000));
  KsUploadSession session;
  KsUploadTarget bad = Target(KsUploadScheme::kFtp, ftp, "file");
  // Only the host is spoiled; the rest of the target would work, so the failure can be blamed on
  // nothing else.
  bad.host = "two words";
  // Unlike a missing source file, a bad address still gets an id and reports its error as a
  // result.
  const uint64_t refused = session.Start(mFolder / "file", bad, {}, {}, {});
  const uint64_t cancelled =
      session.Start(mFolder / "file", Target(KsUploadScheme::kFtp, ftp, "cancelled"), {}, {}, {});
  const uint64_t kept =
      session.Start(mFolder / "file", Target(KsUploadScheme::kFtp, ftp, "kept"), {}, {}, {});
  // Cancelled before the first turn, so it must leave the count at once.
  session.Cancel(cancelled);
  session.Cancel(987654);  // unknown: ignored
  // The refused transfer still counts, as its result is handed out by the next turn; the other one
  // is the upload to be kept.
  EXPECT_EQ(session.Count(), 2u);
  auto results = RunAll(session);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[refused].code, upload_code::kUrlMalformat);
  // The description quotes the host, so the user can see which entry was wrong.
  EXPECT_NE(results[refused].description.find("two words"), std::string::npos);
  EXPECT_EQ(results[kept].code, 0) << results[kept].description;
  // The surviving upload must arrive complete, which shows that neither the refusal nor the
  // cancelling disturbed it.
  EXPECT_EQ(ReadWholeFile(ftp.Root() + "/up/kept"), ReadWholeFile(mFolder / "file"));
}

}  // namespace
