// The whole way of a script follow-up: "ArchiveIndex", the engine's report, the catalogue,
// the script run on the runner's thread with the follow-up's arguments, its two reports kept
// by the indexer; and the upload password, which the script reads from its input and which
// no file of the data folder, no log and no command line of any process shows meanwhile.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/indexer/archive/ArchiveTestSupport.h"

namespace archive_test {
namespace {

constexpr char kPassword[] = "s3cr3t-Pa55w0rd";

// The files (regular, below folder) whose bytes hold text.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> holding;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && ReadText(entry.path()).find(text) != std::string::npos) {
      holding.push_back(entry.path());
    }
  }
  return holding;
}

// The processes whose command line or environment holds text.
std::vector<std::string> ProcessesShowing(const std::string& text) {
  std::vector<std::string> showing;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    for (const char* file : {"cmdline", "environ"}) {
      if (ReadText(entry.path() / file).find(text) != std::string::npos) {
        showing.push_back(name + "/" + file);
      }
    }
  }
  return showing;
}

class ArchiveScriptTest : public ArchiveFixture {};

TEST_F(ArchiveScriptTest, TheScriptFollowsTheArchiveAndThePasswordStaysOnItsInput) {
  const std::string record = mTemp / "record";
  const std::string go = mTemp / "go";
  const std::string script =
      Script("upload.sh",
             "#!/bin/sh\n"
             "read -r password\n"
             "{ echo \"words=$(($# + 1))\"; i=1\n"
             "  for word in \"$@\"; do echo \"$i=$word\"; i=$((i + 1)); done\n"
             "  echo \"stdin=$password\"; echo \"pwd=$(pwd)\"; } > '" +
                 record +
                 ".tmp'\n"
                 "mv '" +
                 record + ".tmp' '" + record +
                 "'\n"
                 "echo \"uploading with $password\"\n"
                 "i=0; while [ ! -e '" +
                 go + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done\n");
  IndexSettings& settings = mIndexer->mSettings;
  settings.ArchiveAction = 1100;
  settings.ArchiveActionScriptPath = script;
  settings.ArchiveActionServer = "files.example.org";
  settings.ArchiveActionUsername = "backup";
  settings.ArchiveActionPassword = kPassword;
  settings.ArchiveActionPort = 0;
  mIndexer->WriteConfigFile(true);  // the settings as the indexer keeps them
  OpenEngine(2);
  ServeScripts();

  Admin("<ArchiveIndex/>");
  ASSERT_TRUE(HandleArchiveCreated());
  EXPECT_EQ(ReadText(CataloguePath()), "Main Index.ksarchive\n");
  // While the script runs: its status is 1, and no process shows the password.
  ASSERT_TRUE(HandleUntil([&] { return KsFileExists(record); }));
  EXPECT_EQ(mIndexer->mUpload.status, 1);
  EXPECT_EQ(ProcessesShowing(kPassword), std::vector<std::string>{});
  WriteText(go, "");
  ASSERT_TRUE(HandleUntilOutcome());
  EXPECT_EQ(mStatuses, (Statuses{{1, 0}, {2, 0}}));
  EXPECT_EQ(mIndexer->mUpload.status, 2);

  EXPECT_EQ(ReadText(record), "words=9\n1=" + ArchiveFolder() +
                                  "/\n2=Main Index.ksarchive\n3=KSCatalog.txt\n"
                                  "4=files.example.org\n5=backup\n6=\n7=\n8=/\n"
                                  "stdin=" +
                                  kPassword + "\npwd=" + ArchiveFolder() + "\n");
  EXPECT_NE(ReadText(ScriptLogPath()).find("\nuploading with ***\n"), std::string::npos)
      << ReadText(ScriptLogPath());
  // The data folder (the package with Config and the logs, the archive and the catalogue)
  // holds it nowhere.
  EXPECT_EQ(FilesHolding(DataFolder(), kPassword), std::vector<std::string>{});
  EXPECT_TRUE(KsFileExists(IndexPath() + "/Config"));
}

TEST_F(ArchiveScriptTest, AFailingScriptIsReportedAndNoScriptRunsWithoutItsPath) {
  mIndexer->mSettings.ArchiveAction = 1100;
  mIndexer->mSettings.ArchiveActionScriptPath = Script("fail.sh", "#!/bin/sh\nexit 1\n");
  OpenEngine(1);
  ServeScripts();
  Admin("<ArchiveIndex/>");
  ASSERT_TRUE(HandleArchiveCreated());
  ASSERT_TRUE(HandleUntilOutcome());
  EXPECT_EQ(mStatuses, (Statuses{{1, 0}, {3, 3}}));
  EXPECT_EQ(mIndexer->mUpload.status, 3);
  EXPECT_EQ(mIndexer->mUpload.failure.kind, 3);

  // Without a script path the catalogue is all that follows.
  mIndexer->mSettings.ArchiveActionScriptPath.clear();
  mStatuses.clear();
  std::filesystem::remove(CataloguePath());
  Admin("<ArchiveIndex/>");
  ASSERT_TRUE(HandleArchiveCreated());
  EXPECT_TRUE(KsFileExists(CataloguePath()));
  EXPECT_FALSE(HandleUntil([&] { return !mStatuses.empty(); }, 0.5));
}

}  // namespace
}  // namespace archive_test
