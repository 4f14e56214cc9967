/*
 * Checks reading, atomic writing, moving, deleting and naming of files, big-endian integers inside
 * files, and the joining and splitting of path text. Most tests write into the fixture's temporary
 * folder and read the result back, often listing the folder as well to show that no temporary file
 * stayed behind. Expected failures run through FileFailure, which hands back the first level of
 * the exception so that its numbers, errno and path can be compared.
 */
#include "runtime/FileServices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>

#include "base/HierarchicalException.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CDateTime.h"
#include "support/UnprivilegedUser.h"

namespace {

// Runs operation, which must throw "file"; returns the first level.
template <typename Operation>
HierarchicalLevel FileFailure(Operation operation) {
  try {
    operation();
  } catch (const HierarchicalException& e) {
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_EQ(e.First().classCode, KsClassCode("file"));
    return e.First();
  }
  ADD_FAILURE() << "no exception";
  // The test is already marked as failed; the empty level only lets the caller go on to its own
  // comparisons.
  return {};
}

class FileServicesTest : public ::testing::Test {
 protected:
  ScopedTempDir mDir;
};

TEST_F(FileServicesTest, WholeFileRoundTrips) {
  // 196625 bytes, 17 more than a multiple of 65536, so reading in blocks of a power of two above
  // 16 ends with a partial block.
  std::string large(3 * 65536 + 17, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values, zero and those above 127 included.
  for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 7);
  // The explicit length 10 keeps the text beyond the nul; without it the string would end after 3
  // characters.
  const std::string contents[] = {"", "one line\n", std::string("nul\0inside", 10), large};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    KsWriteFileAtomic(mDir / "f", content);
    EXPECT_EQ(KsReadFile(mDir / "f"), content);
    EXPECT_EQ(KsFileSize(mDir / "f"), content.size());
  }
}

TEST_F(FileServicesTest, AtomicWriteReplacesTheTargetAndLeavesNothingElse) {
  // The first content is the longer one, so writing over it without truncation would leave its end
  // behind "new".
  KsWriteFileAtomic(mDir / "target", "old content that is longer");
  KsWriteFileAtomic(mDir / "target", "new");
  EXPECT_EQ(KsReadFile(mDir / "target"), "new");
  EXPECT_EQ(FolderEntries(mDir.Path()), std::vector<std::string>{"target"});
}

TEST_F(FileServicesTest, AtomicWriteGivesExactlyTheModeWhateverTheUmask) {
  // This mask would turn 0644 and 0666 into 0640 at an ordinary creation. It belongs to the whole
  // process and is put back below; the EXPECT in the loop does not leave the test early on a
  // mismatch.
  const mode_t oldMask = ::umask(027);
  for (uint32_t mode : {0644u, 0600u, 0640u, 0666u}) {
    SCOPED_TRACE(mode);
    KsWriteFileAtomic(mDir / "f", "x", mode);
    EXPECT_EQ(PermissionsOf(mDir / "f"), mode);
  }
  ::umask(oldMask);
}

TEST_F(FileServicesTest, FailedAtomicWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // A folder where the target should be: the rename step fails after the data is written.
  KsCreateFolder(mDir / "occupied");
  KsWriteFileAtomic(mDir / "occupied/keep", "kept");
  const HierarchicalLevel failure =
      FileFailure([&] { KsWriteFileAtomic(mDir / "occupied", "data"); });
  EXPECT_EQ(failure.what, 2);
  // The failure must name the target the caller asked for.
  EXPECT_NE(failure.name.find(mDir / "occupied"), std::string::npos) << failure.name;
  EXPECT_EQ(FolderEntries(mDir.Path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(KsReadFile(mDir / "occupied/keep"), "kept");
}

TEST_F(FileServicesTest, WriteIntoALockedFolderFailsAndKeepsTheOldContent) {
  // Root ignores folder permissions.
  test_support::RunChecksUnprivileged({mDir.Path()}, [&] {
    KsCreateFolder(mDir / "locked");
    KsWriteFileAtomic(mDir / "locked/file", "old");
    // Mode 0500 lets the owner list and enter the folder but not add or rename entries. The old
    // file can still be read back, while the new content cannot be put in its place.
    ASSERT_EQ(::chmod((mDir / "locked").c_str(), 0500), 0);
    const HierarchicalLevel failure =
        FileFailure([&] { KsWriteFileAtomic(mDir / "locked/file", "new"); });
    EXPECT_EQ(failure.error, EACCES);
    EXPECT_EQ(KsReadFile(mDir / "locked/file"), "old");
    EXPECT_EQ(FolderEntries(mDir / "locked"), std::vector<std::string>{"file"});
  });
}

TEST_F(FileServicesTest, FailuresCarryErrnoAndPath) {
  const std::string missing = mDir / "no/such/file";
  const struct {
    const char* label;
    std::function<void()> operation;
    // The number tells the kind of operation: 1 read, 2 write, 3 size or date, 5 move, 7 unique
    // file, 8 and 9 reading and writing an integer.
    int32_t what;
    int32_t error;
  } cases[] = {
      {"read missing", [&] { KsReadFile(missing); }, 1, ENOENT},
      {"read a folder", [&] { KsReadFile(mDir.Path()); }, 1, EISDIR},
      {"write into a missing folder", [&] { KsWriteFileAtomic(missing, "x"); }, 2, ENOENT},
      {"size of missing", [&] { KsFileSize(missing); }, 3, ENOENT},
      {"date of missing", [&] { KsFileModificationTime(missing); }, 3, ENOENT},
      {"move missing", [&] { KsMoveFile(missing, mDir / "x"); }, 5, ENOENT},
      {"read integer of missing", [&] { KsReadFileUInt16(missing); }, 8, ENOENT},
      {"write integer into missing folder", [&] { KsWriteFileUInt32(missing, 1); }, 9, ENOENT},
      {"unique file in missing folder", [&] { KsCreateUniqueFile(mDir / "no", "b", ""); }, 7,
       ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HierarchicalLevel failure = FileFailure(c.operation);
    EXPECT_EQ(failure.what, c.what);
    EXPECT_EQ(failure.error, c.error);
    // Only the temporary folder's path is looked for, since two of the rows fail on a path other
    // than "missing".
    EXPECT_NE(failure.name.find(mDir.Path()), std::string::npos) << failure.name;
  }
}

TEST_F(FileServicesTest, ExistenceFoldersAndDeletion) {
  KsWriteFileAtomic(mDir / "file", "x");
  KsCreateFolder(mDir / "a/b/c");
  KsCreateFolder(mDir / "a/b/c");  // existing folders are fine
  ASSERT_EQ(::symlink("nowhere", (mDir / "dangling").c_str()), 0);
  // A relative link target is resolved from the folder that holds the link, so "a" means the
  // folder made above.
  ASSERT_EQ(::symlink("a", (mDir / "linked").c_str()), 0);

  const struct {
    const char* name;
    bool exists;
    bool folder;
  } cases[] = {
      {"file", true, false},      {"a/b/c", true, true},  {"missing", false, false},
      {"dangling", false, false}, {"linked", true, true},
  };
  // Both questions follow links: the dangling link counts as missing, the linked folder as a
  // folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KsFileExists(mDir / c.name), c.exists);
    EXPECT_EQ(KsIsFolder(mDir / c.name), c.folder);
  }

  EXPECT_EQ(FileFailure([&] { KsCreateFolder(mDir / "file/sub"); }).error, ENOTDIR);
  // "a/b" still holds "c", so this shows that deletion does not descend into folders.
  EXPECT_EQ(FileFailure([&] { KsDeleteFile(mDir / "a/b"); }).error, ENOTEMPTY);

  EXPECT_TRUE(KsDeleteFile(mDir / "linked"));  // the link, not the folder it names
  EXPECT_TRUE(KsIsFolder(mDir / "a"));
  EXPECT_TRUE(KsDeleteFile(mDir / "dangling"));
  // An empty folder, in contrast, is removed like a file.
  EXPECT_TRUE(KsDeleteFile(mDir / "a/b/c"));
  EXPECT_TRUE(KsDeleteFile(mDir / "file"));
  // A file that is already gone gives false, not an exception.
  EXPECT_FALSE(KsDeleteFile(mDir / "file"));
  EXPECT_FALSE(KsFileExists(mDir / "file"));
}

TEST_F(FileServicesTest, MoveReplacesAnExistingTarget) {
  KsWriteFileAtomic(mDir / "from", "moved");
  KsWriteFileAtomic(mDir / "to", "replaced");
  // An existing target is overwritten without a failure, and the source name disappears.
  KsMoveFile(mDir / "from", mDir / "to");
  EXPECT_FALSE(KsFileExists(mDir / "from"));
  EXPECT_EQ(KsReadFile(mDir / "to"), "moved");
}

TEST_F(FileServicesTest, UniqueNamesAreFreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string path = KsCreateUniqueFile(mDir.Path(), "KestrunIndexerParams", "txt");
    // insert reports false in second when the path was handed out before.
    ASSERT_TRUE(seen.insert(path).second) << path;
    EXPECT_EQ(KsParentFolder(path), mDir.Path());
    // The extra 1 skips the slash between folder and name.
    const std::string name = path.substr(mDir.Path().size() + 1);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(name.rfind("KestrunIndexerParams-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".txt") << name;
    EXPECT_EQ(KsFileSize(path), 0u);
    EXPECT_EQ(PermissionsOf(path), 0600u);
  }
  const std::string bare = KsUniqueFileName(mDir.Path(), "Result", "");
  // KsUniqueFileName only proposes a name; unlike KsCreateUniqueFile it leaves no file there.
  EXPECT_FALSE(KsFileExists(bare));
  // The search starts behind the folder's path, where a dot would be no concern. An empty
  // extension must not leave a trailing dot.
  EXPECT_EQ(bare.find('.', mDir.Path().size()), std::string::npos) << bare;
  EXPECT_EQ(seen.count(bare), 0u);
}

TEST_F(FileServicesTest, ModificationTimeIsOnTheClockScale) {
  // The two clock readings enclose the write, so the file's time must fall between them, give or
  // take a second.
  const int64_t before = CDateTime::CurrentSeconds();
  KsWriteFileAtomic(mDir / "f", "x");
  const int64_t after = CDateTime::CurrentSeconds();
  const int64_t modified = KsFileModificationTime(mDir / "f");
  EXPECT_GE(modified, before - 1);  // file systems may round to their own granularity
  EXPECT_LE(modified, after + 1);
}

TEST_F(FileServicesTest, IntegersAreBigEndianInPlaceWithoutTruncation) {
  const std::string path = mDir / "ints";
  KsWriteFileUInt16(path, 0xC351);  // port 50001
  EXPECT_EQ(KsReadFile(path), "\xC3\x51");
  // Offset 2 is just past the first integer, so the file grows from 2 to 6 bytes.
  KsWriteFileUInt32(path, 0x01020304, 2);
  EXPECT_EQ(KsReadFile(path), "\xC3\x51\x01\x02\x03\x04");
  KsWriteFileUInt16(path, 0xFFFF, 0);  // overwrites, keeps the rest
  // None of the expected bytes is zero, so comparing with a plain literal covers the whole
  // content.
  EXPECT_EQ(KsReadFile(path), "\xFF\xFF\x01\x02\x03\x04");
  EXPECT_EQ(KsReadFileUInt16(path), 0xFFFF);
  EXPECT_EQ(KsReadFileUInt32(path, 2), 0x01020304u);

  // From offset 4 only 2 of the 4 bytes needed are left. A short read is a failure with ENODATA,
  // not a partial value.
  const HierarchicalLevel shortRead = FileFailure([&] { KsReadFileUInt32(path, 4); });
  EXPECT_EQ(shortRead.when, 7);
  EXPECT_EQ(shortRead.error, ENODATA);
  KsWriteFileAtomic(mDir / "empty", "");
  EXPECT_EQ(FileFailure([&] { KsReadFileUInt16(mDir / "empty"); }).error, ENODATA);
}

TEST(PathText, JoinAndParent) {
  // Trailing and doubled slashes do not count as names, the root is its own parent, and a path
  // without a folder part, even an empty one, has the parent ".".
  const std::pair<std::string, std::string> parents[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/c/", "/a/b"}, {"/c", "/"}, {"c", "."},
      {"a//c", "a"},      {"/", "/"},          {"", "."},
  };
  for (const auto& [path, parent] : parents) {
    EXPECT_EQ(KsParentFolder(path), parent) << path;
  }
  EXPECT_EQ(KsJoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(KsJoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(KsJoinPath("/", "b"), "/b");
  // An empty folder adds no slash, as that would turn the relative name into an absolute path.
  EXPECT_EQ(KsJoinPath("", "b"), "b");
}

}  // namespace
