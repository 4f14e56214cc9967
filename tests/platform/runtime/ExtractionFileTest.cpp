// The safe open for extraction over real files of every kind: only a regular file reached
// without a symbolic link at its last component is read, and nothing blocks.
#include "runtime/ExtractionFile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/Sandbox.h"
#include "support/UnprivilegedUser.h"

namespace {

TEST(ExtractionFileTest, EachKindOfPathOpensAsItShould) {
  ScopedTempDir dir;
  std::ofstream(dir / "text.txt") << "hello";
  std::ofstream(dir / "empty").flush();
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "text.txt").c_str(), (dir / "link").c_str()), 0);
  // The target does not exist, yet the expected answer is kLink and not kMissing: the link itself
  // is judged, not what it points to.
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  // A plain open of a FIFO for reading waits for a writer, and none ever comes here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // A socket file (bound, so that the name exists).
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir / "socket";
  // sun_path is a small fixed array. The strict comparison leaves room for the closing zero that
  // strcpy adds.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    KsExtractionOpen open;
    uint64_t size;
  };
  // A path that goes through a regular file, text.txt/below, counts as missing just like an absent
  // name. The size is 0 for whatever was not opened, the same as for a file that is really empty.
  const Case cases[] = {
      {dir / "text.txt", KsExtractionOpen::kOpen, 5},
      {dir / "empty", KsExtractionOpen::kOpen, 0},
      {dir / "missing", KsExtractionOpen::kMissing, 0},
      {dir / "text.txt/below", KsExtractionOpen::kMissing, 0},
      {"", KsExtractionOpen::kMissing, 0},
      {dir / "folder", KsExtractionOpen::kNotRegular, 0},
      {dir / "link", KsExtractionOpen::kLink, 0},
      {dir / "dangling", KsExtractionOpen::kLink, 0},
      {dir / "fifo", KsExtractionOpen::kNotRegular, 0},
      {socketPath, KsExtractionOpen::kNotRegular, 0},
      {"/dev/null", KsExtractionOpen::kNotRegular, 0},
  };
  for (const Case& c : cases) {
    KsExtractionFile file;
    EXPECT_EQ(file.Open(c.path), c.open) << c.path;
    EXPECT_EQ(file.Size(), c.size) << c.path;
  }
  ::close(sock);

  // A link in a folder of the path is followed: only the last component matters.
  ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "folderlink").c_str()), 0);
  std::ofstream(dir / "folder/inner.txt") << "inner";
  KsExtractionFile inner;
  ASSERT_EQ(inner.Open(dir / "folderlink/inner.txt"), KsExtractionOpen::kOpen);
  std::string bytes;
  EXPECT_EQ(inner.Read(100, bytes), KsExtractionOpen::kOpen);
  EXPECT_EQ(bytes, "inner");
}

TEST(ExtractionFileTest, ReadingIsBounded) {
  ScopedTempDir dir;
  std::ofstream(dir / "ten") << "0123456789";
  struct Case {
    uint64_t bound;
    KsExtractionOpen read;
    std::string bytes;
  };
  // The bound is inclusive: ten bytes fit a bound of 10. With 9 the read gives no bytes at all,
  // not the first nine.
  const Case cases[] = {
      {100, KsExtractionOpen::kOpen, "0123456789"},
      {10, KsExtractionOpen::kOpen, "0123456789"},
      {9, KsExtractionOpen::kTooLarge, ""},
  };
  for (const Case& c : cases) {
    KsExtractionFile file;
    ASSERT_EQ(file.Open(dir / "ten"), KsExtractionOpen::kOpen);
    // The old content must be gone in each case: replaced on success, cleared when the file is too
    // large.
    std::string bytes = "junk";
    EXPECT_EQ(file.Read(c.bound, bytes), c.read) << c.bound;
    EXPECT_EQ(bytes, c.bytes) << c.bound;
  }
  // A file that grew after the open is read to its end, within the bound.
  KsExtractionFile growing;
  ASSERT_EQ(growing.Open(dir / "ten"), KsExtractionOpen::kOpen);
  // The temporary stream closes at the end of the statement, so the three bytes are in the file
  // before Read runs. The size seen at open was 10, but 13 bytes must come back.
  std::ofstream(dir / "ten", std::ios::app) << "abc";
  std::string bytes;
  EXPECT_EQ(growing.Read(100, bytes), KsExtractionOpen::kOpen);
  EXPECT_EQ(bytes, "0123456789abc");
  KsExtractionFile beyond;
  ASSERT_EQ(beyond.Open(dir / "ten"), KsExtractionOpen::kOpen);
  // The file had 13 bytes when it was opened, which would fit the bound of 13. Four more make 17,
  // so the bound has to be checked against what is there while reading, not against the size at
  // open.
  std::ofstream(dir / "ten", std::ios::app) << "more";
  EXPECT_EQ(beyond.Read(13, bytes), KsExtractionOpen::kTooLarge);
}

TEST(ExtractionFileTest, AFileThatMayNotBeReadIsUnreadable) {
  ScopedTempDir dir;
  std::ofstream(dir / "secret") << "secret";
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0), 0);
  // Root may open a file whatever its mode bits say, so the check needs a user without that right.
  // The refusal is already reported by Open, before any Read.
  test_support::RunChecksUnprivileged({dir.Path()}, [&] {
    KsExtractionFile file;
    EXPECT_EQ(file.Open(dir / "secret"), KsExtractionOpen::kUnreadable);
  });
}

}  // namespace
