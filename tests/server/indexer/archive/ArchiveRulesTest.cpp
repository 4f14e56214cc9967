// The rules of the follow-up apart from any archive: the archive's name, the catalogue's
// entries, the server folder, what the uploader and the script are handed, and which
// reports of the uploads set the status the indexer keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexer/archive/ArchiveFollowUp.h"
#include "server/indexer/archive/ArchiveTestSupport.h"

namespace archive_test {
namespace {

namespace afu = archive_follow_up;

// Compares the follow-up's naming and hand-over rules with tables of inputs and expected results,
// then plays upload reports through an indexer. The first two tests call plain functions on
// strings and an IndexSettings, so they need no engine, server or file on disk. The status test
// uses the fixture's indexer without an engine or script runner and calls HandleAction directly,
// so a case's outcome depends only on its reports and their order.
TEST(ArchiveRulesTest, NamesOfTheArchiveAndOfTheCatalogueEntries) {
  // Trailing slashes do not count, and one lower-case .ksindex is taken off the last path
  // component if something stays before it. So a.ksindex.ksindex loses one extension and x.KSINDEX
  // none.
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"/data/Main Index.ksindex", "Main Index.ksarchive"},
      {"/data/Main Index.ksindex/", "Main Index.ksarchive"},
      {"/data/Main Index", "Main Index.ksarchive"},
      {"/data/.ksindex", ".ksindex.ksarchive"},  // nothing before the extension: kept
      {"/data/x.KSINDEX", "x.KSINDEX.ksarchive"},
      {"/data/a.ksindex.ksindex", "a.ksindex.ksarchive"},
  };
  for (const auto& [index, archive] : archives) {
    EXPECT_EQ(afu::ArchiveFileName(index), archive) << index;
  }
  // The match is case-sensitive, needs a name before the extension and looks at the very end, so
  // a.ksarchive.tmp and the catalogue itself stay out.
  const std::vector<std::pair<std::string, bool>> entries = {
      {"a.ksarchive", true},      {"Main Index.ksarchive", true}, {".ksarchive", false},
      {"c.KSARCHIVE", false},     {"notes.txt", false},           {"KSCatalog.txt", false},
      {"a.ksarchive.tmp", false}, {"x.ksarchivex", false},
  };
  for (const auto& [name, listed] : entries) EXPECT_EQ(afu::IsCatalogued(name), listed) << name;
}

TEST(ArchiveRulesTest, WhatTheUploaderAndTheScriptAreHanded) {
  // The result starts and ends with a slash, and an empty folder becomes the root, so a file name
  // can be appended directly.
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"", "/"}, {"/", "/"}, {"backups/index", "/backups/index/"}, {"/a/b/", "/a/b/"}};
  for (const auto& [given, normalised] : folders) {
    EXPECT_EQ(afu::NormaliseUploadPath(given), normalised) << given;
  }

  IndexSettings settings;
  settings.ArchiveAction = 1004;
  settings.ArchiveActionServer = "files.example.org";
  settings.ArchiveActionUsername = "backup";
  settings.ArchiveActionPassword = "pw";
  settings.ArchiveActionPort = 0;
  const std::vector<ArchiveUploaderParam> requests =
      afu::UploadRequests(settings, "/data/archives/Main Index.ksarchive");
  // Fatal, because the loop below indexes two requests and would read past the end of a shorter
  // vector.
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const ArchiveUploaderParam& request = requests[i];
    EXPECT_EQ(request.fileName, i == 0 ? "Main Index.ksarchive" : "KSCatalog.txt");
    EXPECT_EQ(request.localFolder, "/data/archives/");
    // ArchiveActionUploadPath has not been set yet at this point, which gives the root folder.
    EXPECT_EQ(request.uploadPath, "/");
    EXPECT_EQ(request.action, 1004);
    EXPECT_EQ(request.server, "files.example.org");
    EXPECT_EQ(request.user, "backup");
    EXPECT_EQ(request.password, "pw");
    // The uploader gets port 0 unchanged, while the script gets an empty word for it, as the
    // arguments below show.
    EXPECT_EQ(request.port, 0);
  }

  settings.ArchiveAction = 1100;
  settings.ArchiveActionUploadPath = "in";
  using Args = std::vector<std::string>;
  // The sixth word is empty although the settings hold a password: it must not appear on a command
  // line. Port 0 is an empty word too, so the upload folder keeps its place as the eighth.
  EXPECT_EQ(afu::ScriptArguments(settings, "/data/archives/Main Index.ksarchive"),
            (Args{"/data/archives/", "Main Index.ksarchive", "KSCatalog.txt", "files.example.org",
                  "backup", "", "", "/in/"}));
  settings.ArchiveActionPort = 2121;
  // An archive directly below the root has "/" as its folder, not an empty string, and a port
  // other than 0 is passed in decimal.
  EXPECT_EQ(afu::ScriptArguments(settings, "/x.ksarchive"),
            (Args{"/", "x.ksarchive", "KSCatalog.txt", "files.example.org", "backup", "", "2121",
                  "/in/"}));
}

// The reports of one follow-up as the uploader sends them, archive first: the status and
// error the indexer keeps afterwards.
class ArchiveStatusTest : public ArchiveFixture {};

// An archive's report replaces the kept status and failure. A catalogue's report changes them only
// when it is a failure and the archive has not failed: after 3/4/22 for the archive, the
// catalogue's 1 and 2 leave 3/4/22 standing.
TEST_F(ArchiveStatusTest, TheArchiveDecidesAndTheCatalogueCountsOnlyWhenItFails) {
  struct Report {
    const char* file;
    int32_t status;
    int32_t errorKind;
    int32_t libcurlError;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    int32_t status, errorKind, libcurlError;
  };
  const char* kArchive = "/a/Main Index.ksarchive";
  const char* kCatalogue = "/a/KSCatalog.txt";
  const std::vector<Case> cases = {
      {"both sent", {{kArchive, 1, 0, 0}, {kArchive, 2, 0, 0}, {kCatalogue, 2, 0, 0}}, 2, 0, 0},
      {"the archive refused, the catalogue sent",
       {{kArchive, 1, 0, 0}, {kArchive, 3, 4, 22}, {kCatalogue, 1, 0, 0}, {kCatalogue, 2, 0, 0}},
       3,
       4,
       22},
      {"the archive sent, the catalogue refused",
       {{kArchive, 2, 0, 0}, {kCatalogue, 3, 4, 22}},
       3,
       4,
       22},
      {"both refused: the archive's failure stays",
       {{kArchive, 3, 1, 7}, {kCatalogue, 3, 4, 22}},
       3,
       1,
       7},
      {"a new archive after a failed one", {{kCatalogue, 3, 4, 22}, {kArchive, 2, 0, 0}}, 2, 0, 0},
      {"the script's reports", {{"", 1, 0, 0}, {"", 3, 3, 0}}, 3, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty state, or a failure kept from the case before could decide
    // this one.
    mIndexer->mUpload = {};
    for (const Report& report : c.reports) {
      IndexerAction::Action action;
      action.kind = IndexerAction::kArchiveUploaderMessage;
      action.path = report.file;
      action.status = report.status;
      action.errorKind = report.errorKind;
      action.libcurlError = report.libcurlError;
      std::string name;
      bool continueFlag = false;
      // Handled on the test's own thread, so the kept status can be read right after the loop
      // without waiting.
      mIndexer->HandleAction(std::move(action), name, continueFlag);
    }
    EXPECT_EQ(mIndexer->mUpload.status, c.status);
    EXPECT_EQ(mIndexer->mUpload.failure.kind, c.errorKind);
    EXPECT_EQ(mIndexer->mUpload.failure.libcurlError, c.libcurlError);
  }
  // Every report is logged, those that leave the status as it was too.
  EXPECT_NE(LogText().find("kArchiveUploaderMessage success /a/KSCatalog.txt\n"),
            std::string::npos);
}

}  // namespace
}  // namespace archive_test
