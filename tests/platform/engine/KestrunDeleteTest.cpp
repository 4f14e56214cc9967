// Kestrun::Delete: an index's own files go, the rest of the package stays, and an index in
// use or a request it does not know is refused without touching anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/FileServices.h"
#include "support/UnprivilegedUser.h"

using namespace kestrun_test;

namespace {

class KestrunDelete : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  PathComparator comparator;
  std::string package = scratch.Path() + "/Main.ksindex";

  std::string In(const std::string& name) const { return package + "/" + name; }

  // An index with one document and its raw copy, committed and closed, a work file in
  // Temporary/ and the files the indexer keeps beside the engine's.
  void MakeIndex() {
    const std::string source = scratch.Path() + "/report.txt";
    KsWriteFileAtomic(source, "the original file");
    auto engine = OpenEngine(package, comparator);
    const int32_t id = AddFile(*engine, "/docs/report.txt");
    ASSERT_EQ(id, 1);
    ASSERT_TRUE(engine->StoreRawFile(id, Kestrun::kCompressionZstd, source));
    engine->Close();
    KsCreateFolder(In("Temporary/compact-leftover"));
    KsWriteFileAtomic(In("Temporary/compact-leftover/part"), "work");
    for (const auto& [name, content] : KeptFiles()) {
      KsCreateFolder(KsParentFolder(In(name)));
      KsWriteFileAtomic(In(name), content);
    }
  }

  static std::vector<std::pair<std::string, std::string>> KeptFiles() {
    return {{"Config", "<Config><IndexerPID>0</IndexerPID></Config>"},
            {"Contents/PkgInfo", "KsRnIndx"},
            {"zstdDictForNextRebuild", "dictionary bytes"},
            {"Logs/KestrunIndexer.log", "a log line\n"}};
  }

  // The index still holds its document.
  void ExpectIndexIntact() {
    auto engine = OpenEngine(package, comparator);
    EXPECT_EQ(FindOne(*engine, "/docs/report.txt"), 1);
    std::string raw;
    EXPECT_TRUE(engine->ReadRawFile(1, raw));
    EXPECT_EQ(raw, "the original file");
    engine->Close();
  }
};

TEST_F(KestrunDelete, IndexKindRemovesTheEngineFilesAndKeepsTheRest) {
  MakeIndex();
  Kestrun::Delete(package, "Index", false, false);

  for (const char* folder : {"Database", "RawFiles", "Temporary"}) {
    EXPECT_FALSE(KsFileExists(In(folder))) << folder;
  }
  for (const auto& [name, content] : KeptFiles()) {
    ASSERT_TRUE(KsFileExists(In(name))) << name;
    EXPECT_EQ(KsReadFile(In(name)), content) << name;
  }

  // The next open starts an empty index: ids from 1 again, and the new document 1 has no
  // raw copy (an old copy left behind would be handed out as its file).
  auto engine = OpenEngine(package, comparator);
  KestrunStatistics statistics;
  engine->GetStatistics(statistics);
  EXPECT_EQ(statistics.documents, 0);
  EXPECT_EQ(FindOne(*engine, "/docs/report.txt"), -1);
  EXPECT_EQ(AddFile(*engine, "/docs/other.txt"), 1);
  std::string raw;
  EXPECT_FALSE(engine->ReadRawFile(1, raw));
  engine->Close();
}

TEST_F(KestrunDelete, ADamagedDatabaseIsDeletedAllTheSame) {
  KsCreateFolder(In("Database"));
  KsWriteFileAtomic(In("Database/postlist.glass"), "not a table");
  KsWriteFileAtomic(In("Config"), "kept");

  Kestrun::Delete(package, "Index", false, false);

  EXPECT_FALSE(KsFileExists(In("Database")));
  EXPECT_EQ(KsReadFile(In("Config")), "kept");
  auto engine = OpenEngine(package, comparator);
  EXPECT_EQ(AddFile(*engine, "/docs/new.txt"), 1);
  engine->Close();
}

TEST_F(KestrunDelete, NothingToDeleteIsNoFailure) {
  const std::string missing = scratch.Path() + "/Missing.ksindex";
  EXPECT_NO_THROW(Kestrun::Delete(missing, "Index", false, false));
  EXPECT_FALSE(KsFileExists(missing));  // not created either

  const std::string settingsOnly = scratch.Path() + "/Settings.ksindex";
  KsCreateFolder(settingsOnly);
  KsWriteFileAtomic(settingsOnly + "/Config", "kept");
  EXPECT_NO_THROW(Kestrun::Delete(settingsOnly, "Index", false, false));
  EXPECT_EQ(KsReadFile(settingsOnly + "/Config"), "kept");

  const std::string file = scratch.Path() + "/File.ksindex";
  KsWriteFileAtomic(file, "a file, not a package");
  EXPECT_NO_THROW(Kestrun::Delete(file, "Index", false, false));
  EXPECT_EQ(KsReadFile(file), "a file, not a package");
}

TEST_F(KestrunDelete, RequestsItDoesNotKnowAreRefusedAndDeleteNothing) {
  MakeIndex();
  struct Case {
    const char* label;
    std::string path;
    std::string kind;
  };
  const Case cases[] = {
      {"unknown kind", package, "Config"},
      {"kind in other case", package, "index"},
      {"kind with a trailing blank", package, "Index "},
      {"empty kind", package, ""},
      {"empty path", "", "Index"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KestWhat([&] { Kestrun::Delete(c.path, c.kind, false, false); }),
              Kestrun::kKestInvalidArgument)
        << c.label;
  }
  EXPECT_TRUE(KsFileExists(In("Temporary/compact-leftover/part")));
  ExpectIndexIntact();
}

TEST_F(KestrunDelete, ARawCopyThatCannotGoKeepsTheDatabase) {
  // Root deletes inside a read-only folder.
  test_support::RunChecksUnprivileged({scratch.Path()}, [&] {
    MakeIndex();
    // The folder of document 1's copy may not be changed, so that copy cannot be deleted.
    const std::string copies = In("RawFiles/0");
    ASSERT_TRUE(KsIsFolder(copies));
    ASSERT_EQ(::chmod(copies.c_str(), 0500), 0);

    EXPECT_EQ(KestWhat([&] { Kestrun::Delete(package, "Index", false, false); }),
              Kestrun::kKestFileError);
    ::chmod(copies.c_str(), 0700);
    // The old index stays whole rather than a new one beside a copy of another document.
    EXPECT_TRUE(KsFileExists(In("Database")));
    ExpectIndexIntact();
  });
}

TEST_F(KestrunDelete, AnIndexOpenForWritingIsRefusedUntilItIsClosed) {
  MakeIndex();
  auto engine = OpenEngine(package, comparator);

  EXPECT_EQ(KestWhat([&] { Kestrun::Delete(package, "Index", false, false); }),
            Kestrun::kKestLocked);
  // Nothing went, and the open engine goes on working.
  EXPECT_TRUE(KsFileExists(In("RawFiles")));
  EXPECT_TRUE(KsFileExists(In("Temporary/compact-leftover/part")));
  EXPECT_EQ(AddFile(*engine, "/docs/second.txt"), 2);
  engine->CommitIndex(0);
  engine->Close();
  engine.reset();
  ExpectIndexIntact();

  EXPECT_NO_THROW(Kestrun::Delete(package, "Index", false, false));
  EXPECT_FALSE(KsFileExists(In("Database")));
}

}  // namespace
