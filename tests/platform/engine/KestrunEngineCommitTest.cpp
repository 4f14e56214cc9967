// Commits that fail: a full disk cancels the batch, reports what 16 and leaves an engine
// that goes on from the last commit.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "engine/KestrunImpl.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/CRandom.h"
#include "runtime/FileServices.h"

using namespace kestrun_test;

namespace {

// What must hold after a commit was cancelled, whatever made it fail: the committed
// documents and their raw copies are intact, the cancelled ones gone, their ids not
// given again, and the engine adds and commits as before.
void ExpectCancelledBatchAndWorkingEngine(Kestrun& engine, const std::string& package,
                                          PathComparator& comparator, int32_t kept,
                                          int32_t removedThenCancelled,
                                          const std::vector<int32_t>& cancelled) {
  EXPECT_GT(FindOne(engine, "/kept"), 0);
  EXPECT_TRUE(engine.DocumentExists(removedThenCancelled));  // its removal was cancelled
  for (int32_t id : cancelled) {
    EXPECT_FALSE(engine.DocumentExists(id));
    EXPECT_FALSE(KsFileExists(engine.Internals().RawFilePath(id)));
  }
  std::string raw;
  EXPECT_TRUE(engine.ReadRawFile(kept, raw));  // replaced in the batch, the old copy is back
  EXPECT_EQ(raw, "first copy");
  EXPECT_NE(engine.Internals().sanityFlags & Kestrun::kSanityCommitFailed, 0u);

  const int32_t after = AddFile(engine, "/after");
  for (int32_t id : cancelled) {
    EXPECT_GT(after, id);
  }
  engine.CommitIndex(0);
  engine.Close();

  auto reopened = OpenEngine(package, comparator);
  EXPECT_EQ(FindOne(*reopened, "/after"), after);
  EXPECT_EQ(FindOne(*reopened, "/kept"), kept);
  EXPECT_GT(FindOne(*reopened, "/removed-then-cancelled"), 0);
  for (int32_t id : cancelled) {
    EXPECT_FALSE(reopened->DocumentExists(id));
  }
  EXPECT_GT(AddFile(*reopened, "/later"), after);
}

struct Batch {
  int32_t kept = 0;
  int32_t removed = 0;
  std::vector<int32_t> cancelled;
};

// Commits /kept (with a raw copy) and /removed-then-cancelled, then starts a batch that
// removes one, replaces the other's raw copy and adds documents with copies.
Batch PrepareBatch(Kestrun& engine, const std::string& scratch, int documents, size_t wordsEach) {
  const std::string first = scratch + "/first.txt", second = scratch + "/second.txt";
  KsWriteFileAtomic(first, "first copy");
  KsWriteFileAtomic(second, "second copy");
  Batch batch;
  batch.kept = AddFile(engine, "/kept");
  EXPECT_TRUE(engine.StoreRawFile(batch.kept, Kestrun::kCompressionZstd, first));
  batch.removed = AddFile(engine, "/removed-then-cancelled");
  engine.CommitIndex(0);

  engine.RemoveDocument(batch.removed);
  EXPECT_TRUE(engine.StoreRawFile(batch.kept, Kestrun::kCompressionZstd, second));
  for (int i = 0; i < documents; ++i) {
    std::string content;
    for (size_t w = 0; w < wordsEach; ++w) {
      content += CRandom::AlphanumericString(12) + " ";
    }
    const int32_t id = AddFile(engine, "/new/" + std::to_string(i), content);
    EXPECT_TRUE(engine.StoreRawFile(id, Kestrun::kCompressionNone, second));
    batch.cancelled.push_back(id);
  }
  // The writers are done with the batch: what fails from here on is the commit itself (or,
  // for the figures, nothing), not a writer meeting a disk that the test filled meanwhile.
  Kestrun::Impl& d = engine.Internals();
  StMutexLocker lock(&d.mutex);
  d.WaitForWriters(true);
  return batch;
}

int32_t CommitWhat(Kestrun& engine) {
  return KestWhat([&] { engine.CommitIndex(0); });
}

TEST(KestrunEngineCommit, InjectedFullDiskIsErrorSixteenAndTheEngineGoesOn) {
  ScratchFolder scratch;
  PathComparator comparator;
  const std::string package = scratch.Path() + "/I.ksindex";
  auto engine = OpenEngine(package, comparator);
  const Batch batch = PrepareBatch(*engine, scratch.Path(), 3, 10);
  engine->Internals().beforeCommit = [] {
    throw Xapian::DatabaseError("Error writing block 42", ENOSPC);
  };
  EXPECT_EQ(CommitWhat(*engine), Kestrun::kKestDiskFullInCommit);
  engine->Internals().beforeCommit = nullptr;
  ExpectCancelledBatchAndWorkingEngine(*engine, package, comparator, batch.kept, batch.removed,
                                       batch.cancelled);
}

TEST(KestrunEngineCommit, OtherCommitFailuresAreNotReportedAsFullDisk) {
  ScratchFolder scratch;
  PathComparator comparator;
  const std::string package = scratch.Path() + "/I.ksindex";
  auto engine = OpenEngine(package, comparator);
  const Batch batch = PrepareBatch(*engine, scratch.Path(), 2, 5);
  engine->Internals().beforeCommit = [] { throw Xapian::DatabaseError("Error writing", EIO); };
  EXPECT_EQ(CommitWhat(*engine), Kestrun::kKestDatabaseError);
  engine->Internals().beforeCommit = nullptr;
  ExpectCancelledBatchAndWorkingEngine(*engine, package, comparator, batch.kept, batch.removed,
                                       batch.cancelled);
}

// A real full disk: a small memory file system, filled with ballast so that the batch no
// longer fits. Needs the right to mount (root); skipped otherwise.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& at) : mPath(at) {
    KsCreateFolder(mPath);
    mMounted = ::mount("tmpfs", mPath.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  ~SmallFileSystem() {
    if (mMounted && ::umount(mPath.c_str()) != 0) {
      ADD_FAILURE() << "cannot unmount " << mPath << ": " << std::strerror(errno);
    }
  }
  bool Mounted() const { return mMounted; }

 private:
  std::string mPath;
  bool mMounted = false;
};

// Fills the file system with ballast files of 64 KiB until it is full.
std::vector<std::string> FillWithBallast(const std::string& folder) {
  std::vector<std::string> files;
  const std::string block(64 * 1024, 'b');
  for (int i = 0;; ++i) {
    const std::string path = folder + "/ballast" + std::to_string(i);
    std::ofstream out(path, std::ios::binary);
    out.write(block.data(), std::streamsize(block.size()));
    out.flush();
    files.push_back(path);
    if (!out) {
      return files;
    }
  }
}

TEST(KestrunEngineCommit, RealFullDiskIsErrorSixteenAndSpaceFreedMakesItWorkAgain) {
  ScratchFolder scratch;
  SmallFileSystem disk(scratch.Path() + "/disk");
  if (!disk.Mounted()) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  PathComparator comparator;
  const std::string package = scratch.Path() + "/disk/I.ksindex";
  auto engine = OpenEngine(package, comparator);
  // The sources of the raw copies live outside the small disk.
  const Batch batch = PrepareBatch(*engine, scratch.Path(), 40, 400);
  const std::vector<std::string> ballast = FillWithBallast(scratch.Path() + "/disk");
  // The batch's raw copies were written before the disk filled: the database commit is
  // what fails.
  EXPECT_EQ(CommitWhat(*engine), Kestrun::kKestDiskFullInCommit);
  for (const std::string& file : ballast) {
    KsDeleteFile(file);
  }
  ExpectCancelledBatchAndWorkingEngine(*engine, package, comparator, batch.kept, batch.removed,
                                       batch.cancelled);
}

// The figures are read on a full disk too: counting the words must not need to write the
// pending changes first (the status of a full index is made of these figures).
TEST(KestrunEngineCommit, FiguresAreReadOnAFullDiskWithChangesPending) {
  ScratchFolder scratch;
  SmallFileSystem disk(scratch.Path() + "/disk");
  if (!disk.Mounted()) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  PathComparator comparator;
  auto engine = OpenEngine(scratch.Path() + "/disk/I.ksindex", comparator);
  const Batch batch = PrepareBatch(*engine, scratch.Path(), 40, 400);
  const std::vector<std::string> ballast = FillWithBallast(scratch.Path() + "/disk");
  KestrunStatistics statistics;
  EXPECT_NO_THROW(engine->GetStatistics(statistics));
  EXPECT_EQ(statistics.documents, 2 + 40);
  KestrunInformation information;
  try {
    engine->GetInformation(information);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  for (const std::string& file : ballast) {
    KsDeleteFile(file);
  }
  // With room again, the pending batch commits whole: reading the figures lost nothing.
  EXPECT_EQ(CommitWhat(*engine), 0);
  engine->GetStatistics(statistics);
  EXPECT_EQ(statistics.documents, 2 + 40);
  EXPECT_EQ(FindOne(*engine, "/new/0"), batch.cancelled.front());
  EXPECT_EQ(FindOne(*engine, "/new/39"), batch.cancelled.back());
}

}  // namespace
