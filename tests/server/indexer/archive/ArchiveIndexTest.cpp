// "ArchiveIndex" and "AbortArchive" on a real index: the archive the engine writes holds the
// whole index, the catalogue lists the archives of the folder and nothing else, and the
// command answers false, saying why, when there is nothing to archive into or with, or an
// archive is being written already.
#include <atomic>
#include <string>
#include <vector>

#include "engine/KestrunImpl.h"
#include "engine/KestrunMaintenance.h"
#include "server/indexer/archive/ArchiveTestSupport.h"
#include "support/UploadServers.h"
#include "threads/CSemaphore.h"

namespace archive_test {
namespace {

using Lines = std::vector<std::string>;

Lines SplitLines(const std::string& text) {
  Lines lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
  return lines;
}

class ArchiveIndexTest : public ArchiveFixture {
 protected:
  // The worker waits at its first abort check until Release, or until it is aborted.
  void HoldTheWorker() {
    kestrun::MaintenanceState& state = kestrun::StateOf(mEngine->Internals());
    std::atomic<bool>& aborted = mEngine->Internals().archiveAbort;
    StMutexLocker lock(&mEngine->Internals().mutex);
    state.archiveStepHook = [this, &aborted] {
      if (mHeld.exchange(false)) {
        while (!mRelease.TimedWait(10000) && !aborted.load()) {
        }
      }
    };
  }

  std::atomic<bool> mHeld{true};
  CSemaphore mRelease;
};

TEST_F(ArchiveIndexTest, TheArchiveHoldsTheWholeIndexAndTheCatalogueListsOnlyTheArchives) {
  struct Case {
    const char* name;
    std::string archivePath;  // the setting; "<folder>" for the archive folder
    std::vector<std::string> files;
    bool success;
    Lines catalogue;  // empty: no catalogue written
  };
  const std::string missing = mTemp / "no such folder";
  const std::vector<Case> cases = {
      {"a folder holding other files",
       "<folder>",
       {"a.ksarchive", "b.ksarchive", ".ksarchive", "c.KSARCHIVE", "notes.txt", "KSCatalog.txt"},
       true,
       {"Main Index.ksarchive", "a.ksarchive", "b.ksarchive"}},
      {"a folder with a trailing slash and a folder named like an archive",
       "<folder>/",
       {"a.ksarchive", "sub.ksarchive/"},
       true,
       {"Main Index.ksarchive", "a.ksarchive"}},
      {"an empty folder", "<folder>", {}, true, {"Main Index.ksarchive"}},
      {"a missing folder", missing, {}, false, {}},
      {"no folder set", "", {}, false, {}},
  };
  OpenEngine(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ArchiveFolder());
    KsCreateFolder(ArchiveFolder());
    for (const std::string& file : c.files) {
      if (file.back() == '/') {
        KsCreateFolder(ArchiveFolder() + "/" + file);
      } else {
        WriteText(ArchiveFolder() + "/" + file,
                  file == "KSCatalog.txt" ? "stale.ksarchive\n" : "x");
      }
    }
    const std::string setting = c.archivePath.rfind("<folder>", 0) == 0
                                    ? ArchiveFolder() + c.archivePath.substr(8)
                                    : c.archivePath;
    mIndexer->mSettings.ArchivePath = KsUTF8ToUTF16(setting);
    const size_t logMark = LogText().size();

    ASSERT_EQ(Dispatch("ArchiveIndex"), c.success);
    if (!c.success) {
      const std::string why = setting.empty()
                                  ? "the settings name no archive folder\n"
                                  : "the archive folder " + setting + " does not exist\n";
      EXPECT_NE(LogText().find("No archive is made: " + why, logMark), std::string::npos)
          << LogText();
      EXPECT_FALSE(KsFileExists(missing));
      EXPECT_EQ(ReadText(CataloguePath()), "");  // not written
      continue;
    }
    ASSERT_TRUE(HandleArchiveCreated());
    EXPECT_EQ(SplitLines(ReadText(CataloguePath())), c.catalogue);

    // The archive restores to an index that holds what was committed.
    const std::string restored = mTemp / "Restored.ksindex";
    std::filesystem::remove_all(restored);
    kestrun::ExtractArchive(ArchivePath(), restored, "");
    kestrun_test::PathComparator paths;
    auto copy = kestrun_test::OpenEngine(restored, paths);
    KestrunStatistics statistics;
    copy->GetStatistics(statistics);
    EXPECT_EQ(statistics.documents, 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_GT(kestrun_test::FindOne(*copy, "/docs/file" + std::to_string(i)), 0) << i;
    }
  }
}

TEST_F(ArchiveIndexTest, WithoutAnOpenIndexOrWhileAnArchiveIsWrittenTheAnswerIsFalse) {
  EXPECT_FALSE(Dispatch("ArchiveIndex"));
  EXPECT_NE(LogText().find("No archive is made: no index is open\n"), std::string::npos);

  OpenEngine(2);
  HoldTheWorker();
  ASSERT_TRUE(Dispatch("ArchiveIndex"));
  EXPECT_FALSE(Dispatch("ArchiveIndex"));
  EXPECT_NE(LogText().find("No archive is made: an archive is being written already\n"),
            std::string::npos)
      << LogText();
  mRelease.Post();
  ASSERT_TRUE(HandleArchiveCreated());
  EXPECT_TRUE(KsFileExists(ArchivePath()));
  // Once that archive is done the next is taken.
  EXPECT_TRUE(Dispatch("ArchiveIndex"));
  EXPECT_TRUE(HandleArchiveCreated());
}

TEST_F(ArchiveIndexTest, AbortArchiveStopsTheArchiveAndRewritesTheCatalogue) {
  EXPECT_FALSE(Dispatch("AbortArchive"));  // no index: nothing to abort

  OpenEngine(2);
  WriteText(ArchiveFolder() + "/a.ksarchive", "x");
  WriteText(CataloguePath(), "stale.ksarchive\n");
  HoldTheWorker();
  ASSERT_TRUE(Dispatch("ArchiveIndex"));
  EXPECT_TRUE(Dispatch("AbortArchive"));
  EXPECT_FALSE(KsFileExists(ArchivePath()));
  EXPECT_EQ(ReadText(CataloguePath()), "a.ksarchive\n");
  // No report comes of an aborted archive.
  EXPECT_FALSE(HandleUntil([&] { return mArchivesCreated > 0; }, 0.5));

  // Without an archive folder set there is no catalogue to rewrite; the abort is done.
  mIndexer->mSettings.ArchivePath.clear();
  WriteText(CataloguePath(), "stale.ksarchive\n");
  EXPECT_TRUE(Dispatch("AbortArchive"));
  EXPECT_EQ(ReadText(CataloguePath()), "stale.ksarchive\n");
}

// What follows a finished archive, by ArchiveAction: the catalogue in every case; the two
// uploads for 1000 to 1005 (handed on; no uploader runs in this indexer yet, which the log
// says), nothing more for the other values.
TEST_F(ArchiveIndexTest, TheFollowUpGoesByTheArchiveAction) {
  struct Case {
    int32_t action;
    bool uploads;
  };
  const Case cases[] = {{0, false},    {1000, true},  {1004, true}, {1005, true},
                        {1006, false}, {1099, false}, {1100, false}};
  OpenEngine(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    mIndexer->mSettings.ArchiveAction = c.action;
    mIndexer->mSettings.ArchiveActionScriptPath.clear();  // 1100 without a script: none runs
    mIndexer->mSettings.ArchiveActionPassword = "secret-password";
    std::filesystem::remove(CataloguePath());
    const size_t logMark = LogText().size();
    ASSERT_TRUE(Dispatch("ArchiveIndex"));
    ASSERT_TRUE(HandleArchiveCreated());
    EXPECT_EQ(ReadText(CataloguePath()), "Main Index.ksarchive\n");
    const std::string log = LogText().substr(logMark);
    const std::string archive = ArchiveFolder() + "/Main Index.ksarchive is not uploaded";
    const std::string catalogue = ArchiveFolder() + "/KSCatalog.txt is not uploaded";
    const size_t archiveLine = log.find(archive);
    EXPECT_EQ(archiveLine != std::string::npos, c.uploads) << log;
    EXPECT_EQ(log.find(catalogue) != std::string::npos, c.uploads) << log;
    if (c.uploads) {
      EXPECT_LT(archiveLine, log.find(catalogue));
    }
    EXPECT_EQ(log.find("secret-password"), std::string::npos);
    EXPECT_TRUE(mStatuses.empty());
  }
}

TEST_F(ArchiveIndexTest, AnUploadActionSendsTheArchiveAndTheCatalogueToTheServer) {
  test_support::UploadServer ftp("ftp", mTemp / "ftp", {});
  ASSERT_NE(ftp.Port(), 0);
  std::filesystem::create_directories(ftp.Root() + "/backups/main");
  OpenEngine(3);
  mIndexer->mSettings.ArchiveAction = 1000;
  mIndexer->mSettings.ArchiveActionServer = "127.0.0.1";
  mIndexer->mSettings.ArchiveActionPort = ftp.Port();
  mIndexer->mSettings.ArchiveActionUsername = test_support::UploadServer::Options().user;
  mIndexer->mSettings.ArchiveActionPassword = test_support::UploadServer::Options().password;
  mIndexer->mSettings.ArchiveActionUploadPath = "backups/main";
  mIndexer->StartArchiveUploader();

  ASSERT_TRUE(Dispatch("ArchiveIndex"));
  ASSERT_TRUE(HandleArchiveCreated());
  const std::string catalogue = ReadText(CataloguePath());
  EXPECT_EQ(catalogue, "Main Index.ksarchive\n");
  // Both files sent: the archive decides the kept status, which ends at 2. (The server
  // makes the catalogue's file when its upload begins: what counts is its whole text.)
  const std::string served = ftp.Root() + "/backups/main/";
  ASSERT_TRUE(HandleUntil([&] {
    return KsFileExists(served + "KSCatalog.txt") &&
           ReadText(served + "KSCatalog.txt") == catalogue && mIndexer->mUpload.status == 2 &&
           KsFileSize(ArchivePath()) == 0;
  })) << LogText();
  EXPECT_EQ(ReadText(served + "KSCatalog.txt"), catalogue);
  EXPECT_EQ(ReadText(CataloguePath()), catalogue);

  // What the server holds is the whole index: it restores and finds the documents.
  const std::string restored = mTemp / "Restored.ksindex";
  kestrun::ExtractArchive(served + "Main Index.ksarchive", restored, "");
  kestrun_test::PathComparator paths;
  auto copy = kestrun_test::OpenEngine(restored, paths);
  KestrunStatistics statistics;
  copy->GetStatistics(statistics);
  EXPECT_EQ(statistics.documents, 3);
  mIndexer->StopArchiveUploader();
  EXPECT_EQ(LogText().find(test_support::UploadServer::Options().password), std::string::npos);
}

}  // namespace
}  // namespace archive_test
