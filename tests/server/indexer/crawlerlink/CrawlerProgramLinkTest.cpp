// The link with the real crawler program: launched by the indexer's own code, it crawls a
// small folder of the test and reports every item through the receiver's actions.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/CrawlerMessages.h"
#include "foundation/CrawlerProtocol.h"
#include "server/indexer/crawlerlink/CrawlerLinkTestSupport.h"
#include "xml/XMLHelper.h"

namespace crawlerlink_test {
namespace {

namespace X = XMLHelper;

TEST_F(CrawlerLinkTest, RealCrawlerCrawlsAFolderOverTheLink) {
  indexer.mCrawler.path = KsUTF8ToUTF16(KS_CRAWLER_PROGRAM);
  KsCreateFolder(indexer.mIndexPath);  // where the crawler keeps its log
  const std::string root = sandbox / "tree";
  KsCreateFolder(root + "/sub");
  KsWriteFileAtomic(root + "/a.txt", "alpha");
  KsWriteFileAtomic(root + "/sub/b.txt", "bravo, longer");

  bool started = false;
  const HierarchicalException failure = StartFailure(&started);
  ASSERT_EQ(failure.GetLevelCount(), 0u) << failure.what() << "\n" << LogText();
  ASSERT_TRUE(started);
  EXPECT_GT(indexer.mCrawler.pid, 0);
  EXPECT_NE(indexer.mCrawler.port, 0);
  EXPECT_TRUE(HandOverFiles().empty());

  CrawlerMessages::StartCrawling start;
  start.path = root;
  PutCommand(CrawlerMessages::Build(start));

  std::vector<std::string> paths;
  int64_t bSize = -1;
  bool done = false;
  const int64_t begin = CDateTime::MonotonicMicroseconds();
  while (!done && SecondsSince(begin) < kWaitSeconds) {
    IndexerAction::Action action;
    if (!indexer.mActionQueue.TimedGet(&action, 100000)) continue;
    ASSERT_EQ(action.kind, IndexerAction::kActionCrawlerResult);
    const std::string name(X::GetElementName(action.node.get()));
    if (name == CrawlerProtocol::crawlingDone) {
      done = true;
    } else if (name == CrawlerProtocol::fileRef) {
      const CrawlerMessages::FileReference reference =
          CrawlerMessages::ReadFileReference(action.node.get());
      paths.push_back(reference.path);
      if (reference.path == root + "/sub/b.txt") bSize = reference.size;
    }
  }
  EXPECT_TRUE(done);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{root + "/a.txt", root + "/sub", root + "/sub/b.txt"}));
  EXPECT_EQ(bSize, 13);

  // The indexer's shutdown: the sender closes the connection, the crawler ends with it.
  const int32_t pid = indexer.mCrawler.pid;
  EndLink();
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace crawlerlink_test
