// Every value Config holds, written by one indexer and read by the next.
#include "runtime/ProcessServices.h"
#include "server/indexer/config/ConfigTestSupport.h"

namespace config_test {
namespace {

using X = std::vector<std::string>;

// Fills one Indexer with settings, crawl state and options, writes them to Config and loads that
// file into a second Indexer made for the same index package. The reader is handed nothing
// directly, so its values have to come from what was stored. The write has to use the running
// form, because the process id is compared as well. The raw text is searched at the end, since
// equal values alone cannot show in what form a home path or a password was saved.
class ConfigRoundTripTest : public ConfigFixture {};

TEST_F(ConfigRoundTripTest, NextIndexerReadsWhatTheLastOneWrote) {
  Indexer& writer = *mIndexer;
  IndexSettings& settings = writer.mSettings;
  settings.StoreRawFiles = true;
  // The second location is disabled so that both values of Enabled make the trip; with two enabled
  // ones, a reader that switched every location on would still pass.
  settings.IndexedLocations = {Custom(Home() + "/Documents"), Custom("/Volumes/Work", false)};
  settings.IgnoredFiles = {U16("/Volumes/Work/broken.pdf")};
  settings.IgnoredFilesNewChangeCount = 2;
  settings.ConsecutiveUnexpectedStops = 3;
  settings.UpdateEveryEnabled = true;
  settings.UpdateEveryHour = 5;
  settings.ArchiveAction = 1;
  // The two escaped bytes are one UTF-8 letter. A hex escape takes in all hex digits that follow
  // it, so this literal works only because the next character is an s; a letter from a to f there
  // would change the byte.
  settings.ArchiveActionPassword = "p\xC3\xA4ssword";
  writer.mPathsHavingPrivilegeError = {"/Volumes/Archive/locked", "/Users/other"};
  writer.mCrawlerQueue = {Step(Home() + "/Documents", 2), Step("/Volumes/Work/sub", 0, 0)};
  // The resume point is set on the indexer, not on a queue step, and belongs to the step at the
  // head of the queue, so its path lies below that step's location.
  writer.mResumePath = Home() + "/Documents/Letters/caf\xC3\xA9.txt";
  writer.mResumeProgress = 512;
  writer.mIndexInfos = {{U16("\u2016/Volumes/Work"), 1200, 800}, {U16("other"), -1, -1}};
  writer.mOrphanFilesNotPruned = true;
  writer.mUpdates.firstStop = 1600000000;
  writer.mUpdates.lastStart = 1699990000;
  writer.mUpdates.lastStop = 1700000000;
  writer.mUpload.status = 3;
  writer.mUpload.failure.kind = 2;
  writer.mUpload.failure.libcurlError = 67;
  writer.mUpload.failure.description = "Login denied";
  writer.mLogQuery = true;
  writer.mCrawler.port = 8123;
  writer.mCrawler.portFixed = true;
  writer.mCrawler.minTimeout = 31;
  writer.mCrawler.maxTimeout = 301;
  writer.mCrawler.timeoutByMegabyte = 61;
  writer.mIgnoreAttributesModificationDate = true;
  // Passing true writes the process elements; the stopped form leaves them out, and the check of
  // mPIDInConfig would then have nothing to compare.
  writer.WriteConfigFile(true);

  std::unique_ptr<Indexer> next = NewIndexer();
  next->ReadConfigFile();
  const Indexer& reader = *next;

  EXPECT_EQ(reader.mPIDInConfig, KsProcessID());
  EXPECT_TRUE(reader.mSettings.StoreRawFiles);
  ASSERT_EQ(reader.mSettings.IndexedLocations.size(), 2u);
  // The file holds this path with "~", so equality with the full path shows that reading expands
  // it again.
  EXPECT_EQ(U8(reader.mSettings.IndexedLocations[0].Path), Home() + "/Documents");
  EXPECT_TRUE(reader.mSettings.IndexedLocations[0].Enabled);
  EXPECT_FALSE(reader.mSettings.IndexedLocations[1].Enabled);
  EXPECT_EQ(reader.mSettings.IgnoredFiles, settings.IgnoredFiles);
  EXPECT_EQ(reader.mSettings.IgnoredFilesNewChangeCount, 2);
  EXPECT_EQ(reader.mSettings.ConsecutiveUnexpectedStops, 3);
  EXPECT_TRUE(reader.mSettings.UpdateEveryEnabled);
  EXPECT_EQ(reader.mSettings.UpdateEveryHour, 5);
  EXPECT_EQ(reader.mSettings.ArchiveAction, 1);
  EXPECT_EQ(reader.mSettings.ArchiveActionPassword, settings.ArchiveActionPassword);

  EXPECT_EQ(reader.mPathsHavingPrivilegeError, writer.mPathsHavingPrivilegeError);
  // The saved queue comes back in mResumeList, not in mCrawlerQueue. The size is asserted because
  // the items are then taken by index.
  ASSERT_EQ(reader.mResumeList.size(), 2u);
  const ResumeItem& first = reader.mResumeList[0];
  EXPECT_EQ(U8(first.location.Path), Home() + "/Documents");
  EXPECT_EQ(first.location.FileTypes, writer.mCrawlerQueue[0].location.FileTypes);
  EXPECT_EQ(first.PathFlags, 15);
  EXPECT_EQ(first.Phase, 2);
  EXPECT_EQ(U8(first.ResumePath), writer.mResumePath);
  EXPECT_EQ(first.ResumeProgress, 512);
  const ResumeItem& second = reader.mResumeList[1];
  EXPECT_EQ(U8(second.location.Path), "/Volumes/Work/sub");
  EXPECT_EQ(second.PathFlags, 0);
  EXPECT_EQ(second.Phase, 0);
  EXPECT_EQ(second.ResumePath, u"");
  EXPECT_EQ(second.ResumeProgress, 0);

  ASSERT_EQ(reader.mIndexInfos.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reader.mIndexInfos[i].Signature, writer.mIndexInfos[i].Signature);
    // The second entry holds -1 for both counts, so this also requires negative numbers to survive
    // the text form.
    EXPECT_EQ(reader.mIndexInfos[i].NumberOfItems, writer.mIndexInfos[i].NumberOfItems);
    EXPECT_EQ(reader.mIndexInfos[i].NumberOfExtractable, writer.mIndexInfos[i].NumberOfExtractable);
  }
  EXPECT_TRUE(reader.mOrphanFilesNotPruned);
  EXPECT_EQ(reader.mUpdates.firstStop, 1600000000);
  EXPECT_EQ(reader.mUpdates.lastStart, 1699990000);
  EXPECT_EQ(reader.mUpdates.lastStop, 1700000000);
  EXPECT_EQ(reader.mUpload.status, 3);
  EXPECT_EQ(reader.mUpload.failure.kind, 2);
  EXPECT_EQ(reader.mUpload.failure.libcurlError, 67);
  EXPECT_EQ(reader.mUpload.failure.description, "Login denied");
  EXPECT_TRUE(reader.mLogQuery);
  EXPECT_EQ(reader.mCrawler.port, 8123);
  // The options contain CrawlerPort but no element for the flag, so a port other than 0 is the
  // file's only sign that it was fixed.
  EXPECT_TRUE(reader.mCrawler.portFixed);
  EXPECT_EQ(reader.mCrawler.minTimeout, 31);
  EXPECT_EQ(reader.mCrawler.maxTimeout, 301);
  EXPECT_EQ(reader.mCrawler.timeoutByMegabyte, 61);
  EXPECT_TRUE(reader.mIgnoreAttributesModificationDate);

  // The home folder is written as "~" in the file, so a moved home still finds its paths.
  const std::string text = ReadText(ConfigPath());
  EXPECT_NE(text.find("<Path>~/Documents</Path>"), std::string::npos);
  EXPECT_EQ(text.find("p\xC3\xA4ssword"), std::string::npos) << "password stored in clear";
}

}  // namespace
}  // namespace config_test
