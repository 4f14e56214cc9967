// The commit of the indexer (pending documents made durable, a full disk turned into the
// disk-full state with the step kept to crawl again) and the folders the crawler could not
// read (listed once in Config, the system's own folders never).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "server/indexer/config/ConfigTestSupport.h"
#include "support/SmallFileSystem.h"
#include "support/UnprivilegedUser.h"

namespace {

using namespace config_test;
using X = std::vector<std::string>;

class CommitTest : public ConfigFixture {
 protected:
  uint32_t SanityFlags() {
    KestrunInformation information;
    mEngine->GetInformation(information);
    return information.sanityFlags;
  }

  int32_t SnapshotTask() {
    XMLTree status(mIndexer->CopyStatusNode());
    int32_t task = -1;
    XMLHelper::GetInt(status.get(), "Task", task);
    return task;
  }
};

TEST_F(CommitTest, PendingDocumentsBecomeDurableAndTheStatusShowsNoTaskAfterwards) {
  Kestrun& engine = OpenEngine(0);
  kestrun_test::AddFile(engine, "/docs/a");
  ASSERT_NE(SanityFlags() & Kestrun::kSanityUncommittedChanges, 0u);
  EXPECT_TRUE(mIndexer->Commit());
  EXPECT_EQ(SanityFlags() & Kestrun::kSanityUncommittedChanges, 0u);
  EXPECT_EQ(SnapshotTask(), 0);
  EXPECT_EQ(mIndexer->mStatus, 100);
}

// A real full disk: a small memory file system holding the index, filled with ballast.
// Mounting needs root; skipped otherwise.
TEST_F(CommitTest, AFullDiskIsTheDiskFullStateAndTheCommitSaysItDidNotHappen) {
  const test_support::SmallFileSystem small(mTemp / "disk", "4m");
  if (!small.Mounted()) GTEST_SKIP() << small.Why();
  const std::string& disk = small.Path();
  {
    const std::string package = disk + "/I.ksindex";
    std::unique_ptr<Kestrun> engine = kestrun_test::OpenEngine(package, mComparator);
    mIndexer->mEngine = engine.get();
    mIndexer->mIndexPath = package;
    mIndexer->mCrawl.running = true;  // a crawl runs: it is told to stop once
    for (int i = 0; i < 400; ++i) {
      std::string content;
      for (int w = 0; w < 400; ++w) content += "w" + std::to_string(i * 400 + w) + " ";
      kestrun_test::AddFile(*engine, "/new/" + std::to_string(i), content);
    }
    const std::string block(size_t(64) * 1024, 'b');
    for (int i = 0;; ++i) {
      std::ofstream out(disk + "/ballast" + std::to_string(i), std::ios::binary);
      out.write(block.data(), std::streamsize(block.size()));
      out.flush();
      if (!out) break;
    }

    EXPECT_FALSE(mIndexer->Commit());
    EXPECT_EQ(mIndexer->mStatus, 1);
    EXPECT_TRUE(mIndexer->mDiskFull);
    EXPECT_EQ(DrainCrawlerCommands(), X{"AbortCrawling"});
    // Still full: no second abort.
    EXPECT_FALSE(mIndexer->CheckAvailbleDiskSpace(true, true));
    EXPECT_TRUE(DrainCrawlerCommands().empty());
    mIndexer->mEngine = nullptr;
  }
}

TEST_F(CommitTest, AFolderTheCrawlerCouldNotReadIsListedOnceAndNeverASystemOne) {
  struct Case {
    const char* name;
    const char* path;  // null: the element has no path
    X listed;          // afterwards
    bool configWritten;
  };
  const Case cases[] = {
      {"a folder of the location", "/data/locked", {"/data/locked"}, true},
      {"the same folder again", "/data/locked", {"/data/locked"}, false},
      {"another one", "/data/other", {"/data/locked", "/data/other"}, true},
      {"system temporary files", "/private/var/folders/x", {"/data/locked", "/data/other"}, false},
      {"system templates", "/System/Library/Templates/y", {"/data/locked", "/data/other"}, false},
      // Only a path that begins with a system folder is left out.
      {"a system folder's name deeper down",
       "/data/private/var/z",
       {"/data/locked", "/data/other", "/data/private/var/z"},
       true},
      {"no path", nullptr, {"/data/locked", "/data/other", "/data/private/var/z"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KsDeleteFile(ConfigPath());
    XMLTree element(XMLHelper::AddElement(nullptr, "PrivilegeError"));
    if (c.path) XMLHelper::AddString(element.get(), "Path", c.path);
    mIndexer->HandlePrivilegeError(element.get());
    EXPECT_EQ(mIndexer->mPathsHavingPrivilegeError, c.listed);
    EXPECT_EQ(KsFileExists(ConfigPath()), c.configWritten);
    if (c.configWritten) {
      EXPECT_NE(ReadText(ConfigPath()).find("<Path>" + c.listed.back() + "</Path>"),
                std::string::npos);
    }
  }
}

}  // namespace
