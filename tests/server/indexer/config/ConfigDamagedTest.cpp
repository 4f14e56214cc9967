// A Config that cannot be read: the indexer starts from what it holds, but the damaged file
// is kept aside in the package, never overwritten, and named in the log before the next
// write replaces Config; a missing Config (a new index) stays quiet.
#include <algorithm>
#include <filesystem>
#include <map>

#include "server/indexer/config/ConfigTestSupport.h"

namespace config_test {
namespace {

using X = std::vector<std::string>;

class ConfigDamagedTest : public ConfigFixture {
 protected:
  // The names of the kept copies in the package, sorted.
  X KeptCopies() const {
    X names;
    if (!KsIsFolder(IndexPath())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(IndexPath())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("Config.damaged-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ConfigDamagedTest, TheDamagedFileIsKeptAsideAndLoggedBeforeConfigIsRewritten) {
  // What the daemon's last good Config held: settings, a crawl step, an archive state.
  mIndexer->mSettings.IndexedLocations = {Custom("/data/projects")};
  mIndexer->mSettings.UpdateEveryEnabled = true;
  mIndexer->mCrawlerQueue = {Step("/data/projects", 2)};
  mIndexer->mUpload.status = 2;
  mIndexer->WriteConfigFile(false);
  const std::string good = ReadText(ConfigPath());
  ASSERT_NE(good.find("/data/projects"), std::string::npos);

  const std::string cases[] = {
      good.substr(0, good.size() / 2),  // cut short, as a full disk or a crash leaves it
      "this is not XML <", "",
      ConfigText("<IndexerPID>5</IndexerPID>", "Settings"),  // another file's root
  };
  std::map<std::string, std::string> kept;  // name -> content
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    AttachLog();
    WriteConfig(text);
    std::unique_ptr<Indexer> next = NewIndexer();
    next->mLog = mIndexer->mLog;
    next->ReadConfigFile();
    next->WriteConfigFile(true);  // what the start-up does at once
    next->mLog = nullptr;

    const X names = KeptCopies();
    ASSERT_EQ(names.size(), kept.size() + 1) << "one more kept copy";
    std::string added;
    for (const std::string& name : names) {
      if (kept.count(name) == 0) added = name;
    }
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(ReadText(IndexPath() + "/" + added), text) << "kept byte for byte";
    for (const auto& [name, content] : kept) {
      EXPECT_EQ(ReadText(IndexPath() + "/" + name), content) << "an earlier copy changed";
    }
    kept[added] = text;

    // One trouble line, naming the damaged file and where it went.
    const std::string log = LogText();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("###"), std::string::npos) << log;
    EXPECT_NE(log.find(ConfigPath() + " "), std::string::npos) << log;
    EXPECT_NE(log.find(IndexPath() + "/" + added), std::string::npos) << log;
    EXPECT_NE(ReadText(ConfigPath()).find("<IndexerPID>"), std::string::npos)
        << "a new Config is written all the same";
    delete mIndexer->mLog;
    mIndexer->mLog = nullptr;
    KsDeleteFile(mTemp / "indexer.log");
  }
}

TEST_F(ConfigDamagedTest, MissingOrReadableConfigKeepsNothingAndLogsNothing) {
  AttachLog();
  mIndexer->ReadConfigFile();  // a new index: no Config yet
  mIndexer->WriteConfigFile(true);
  mIndexer->ReadConfigFile();  // the file just written
  EXPECT_TRUE(KeptCopies().empty());
  EXPECT_EQ(LogText(), "");
}

}  // namespace
}  // namespace config_test
