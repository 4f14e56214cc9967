// The extraction requests of the indexer thread: the time an extraction is given by the
// file's size, and the "Extract" command queued after the pool could grow.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "indexer/Indexer.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "server/indexer/IndexerTestSupport.h"
#include "xml/XMLHelper.h"

namespace {

// Notes how many commands were queued when the pool was asked to grow.
class PoolIndexer : public Indexer {
 public:
  PoolIndexer() : Indexer("/x/KSServerFileIndexer", {}) {}
  void StartAnExtractorIfNeeded() override {
    ExtractorCommand command;
    queuedWhenAsked.push_back(mExtractorCommandQueue.TimedGet(&command, 0));
  }
  std::vector<bool> queuedWhenAsked;
};

class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override { indexer_test::UsePrivateFolders(mTemp, mEnvironment); }
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
};

TEST_F(ExtractionTest, TheTimeGrowsWithTheSizeBetweenItsBounds) {
  struct Case {
    int32_t minimum, maximum, perMegabyte;
    int64_t size;
    uint32_t timeout;
  };
  const Case cases[] = {
      // The settings every start uses: 60 s a megabyte, 30 s to 300 s.
      {30, 300, 60, 0, 30},
      {30, 300, 60, 499'999, 30},
      {30, 300, 60, 1'000'000, 60},
      {30, 300, 60, 2'345'678, 140},  // 140.74 s, cut to whole seconds
      {30, 300, 60, 4'999'999, 299},  // 299.99994 s, cut to whole seconds
      {30, 300, 60, 5'000'000, 300},
      {30, 300, 60, 10'000'000, 300},
      {30, 300, 60, 1'000'000'000, 300},
      // Far beyond what the seconds count: the maximum, not a wrapped value.
      {30, 300, 60, int64_t(1) << 62, 300},
      {30, 300, 0, 80'000'000, 30},
      // Crossed bounds: the maximum wins.
      {400, 300, 60, 1'000'000, 300},
      // Compared as unsigned: a negative maximum is the largest one.
      {30, -1, 60, 1'000'000'000, 60'000},
  };
  PoolIndexer indexer;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.minimum) + "-" +
                 std::to_string(c.maximum) + " s");
    indexer.mCrawler.minTimeout = c.minimum;
    indexer.mCrawler.maxTimeout = c.maximum;
    indexer.mCrawler.timeoutByMegabyte = c.perMegabyte;
    EXPECT_EQ(indexer.GetExtractionTimeout(c.size), c.timeout);
  }
}

TEST_F(ExtractionTest, AnExtractIsQueuedWithItsPathAndTimeAfterThePoolCouldGrow) {
  PoolIndexer indexer;
  indexer.SendExtractCommand("/data/A/report.pdf", 90);
  EXPECT_EQ(indexer.queuedWhenAsked, std::vector<bool>{false});
  ExtractorCommand command;
  ASSERT_TRUE(indexer.mExtractorCommandQueue.TimedGet(&command, 0));
  EXPECT_EQ(command.kind, ExtractorCommand::kExtract);
  EXPECT_EQ(command.timeoutSeconds, 90u);
  EXPECT_EQ(XMLHelper::GetElementName(command.node.get()), "Extract");
  EXPECT_EQ(indexer_test::ChildText(command.node.get(), "Path"), "/data/A/report.pdf");
  EXPECT_FALSE(indexer.mExtractorCommandQueue.TimedGet(&command, 0));
}

}  // namespace
