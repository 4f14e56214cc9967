// A search client's content request answered by an extractor's result, through a real query
// connection and the indexer thread's action loop: the crawl's queued extraction comes
// first, the request's own result is answered with "DocumentContent", and a request whose
// connection has gone (or was taken over) is dropped without a reply.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/ExtractorProtocol.h"
#include "indexer/IndexerAction.h"
#include "indexer/pipeline/ExtractorThread.h"
#include "runtime/CDateTime.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/SharedMemory.h"
#include "runtime/TextConversion.h"
#include "server/indexer/QueryClient.h"
#include "server/indexer/QueryServerFixture.h"

namespace {

using namespace query_fixture;
using indexer_test::ChildText;
namespace EP = ExtractorProtocol;

constexpr char kPath[] = "/loc/awaited.txt";

bool SegmentExists(const std::string& name) { return KsFileExists("/dev/shm" + name); }

// Indexer-thread members are set on the test thread only between a Sync and the next
// action: the loop then waits on its action queue, whose lock orders the accesses.
class ContentAnswer : public ::testing::Test {
 protected:
  static QueryIndexer::Options Queued(bool queued) {
    QueryIndexer::Options options;
    options.beforeStart = [queued](Indexer& indexer) {
      indexer.mLastDiskCheck = CDateTime::CurrentSeconds();
      indexer.mNextCommitTime = CDateTime::CurrentSeconds() + 3600;
      if (!queued) return;
      Indexer::DocExtraction extraction;
      extraction.path = kPath;
      indexer.AllocDocData(kPath, "", "", 1700000000, 0, 0, 0, 100, 7, false, true, "", "", 0, "",
                           extraction.record);
      extraction.locationPath = u"/loc";
      indexer.mExtractionQueue.push_back(std::move(extraction));
    };
    return options;
  }

  ~ContentAnswer() override {
    for (const std::string& name : mSegments) KsRemoveSharedMemory(name);
  }

  // Posts a "FileContent" for path as an extractor thread does, its text in a new segment.
  std::string PostContent(QueryIndexer& server, const std::string& path, const std::u16string& text,
                          const std::u16string& title = u"") {
    const std::string segment = KsCreateSharedMemory(
        KsProcessID(), 1, std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
    mSegments.push_back(segment);
    mxml_node_t* element = X::AddElement(nullptr, EP::fileContent);
    X::AddString(element, EP::fileContentPath, path);
    X::AddString(element, EP::fileContentContentSharedMem, segment);
    X::AddInt64(element, EP::fileContentContentSharedMemSize, int64_t(text.size() * 2));
    if (!title.empty()) X::AddString16(element, EP::fileContentTitle, title);
    X::AddString(element, EP::fileContentLanguage, "en");
    ExtractorThread::sUnprocessedExtractorResults.fetch_add(1);
    server.Post(IndexerAction::kActionCrawlerResult, 2, element);
    return segment;
  }

  std::vector<std::string> mSegments;
};

TEST_F(ContentAnswer, TheCrawlsExtractionComesFirstThenTheRequestIsAnswered) {
  QueryIndexer server(Queued(true));
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  KestrunCommandReceiver* receiver = server.OnlyReceiver();
  ASSERT_NE(receiver, nullptr);
  server.Sync();
  Indexer& indexer = server.indexer();
  indexer.mContentQueries.push_back({receiver, receiver->Serial(), 42, kPath});

  // The first result is the crawl's: the document is added, nobody is answered.
  const std::string first = PostContent(server, kPath, u"first papa");
  server.Sync();
  EXPECT_TRUE(indexer.mExtractionQueue.empty());
  EXPECT_EQ(indexer.mContentQueries.size(), 1u);
  EXPECT_FALSE(SegmentExists(first));
  EXPECT_EQ(client.ReceiveWithin(0.5), nullptr);

  // The second, from the request's own extraction, answers it.
  const std::string second = PostContent(server, kPath, u"second quebec", u"The Title");
  XMLTree reply = client.Receive();
  EXPECT_EQ(X::GetElementName(reply.get()), "KestrunQueryResult");
  mxml_node_t* content = X::GetElement(reply.get(), "DocumentContent");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(ChildNames(content),
            (std::vector<std::string>{"Tag", "Path", "Content", "Title", "People", "Keywords",
                                      "OtherMetadata", "SpotlightAttributes", "Language", "Tags",
                                      "DisplayName"}));
  EXPECT_EQ(Number(content, "Tag"), 42);
  EXPECT_EQ(ChildText(content, "Path"), kPath);
  EXPECT_EQ(ChildText(content, "Content"), "second quebec");
  EXPECT_EQ(ChildText(content, "Title"), "The Title");
  EXPECT_EQ(ChildText(content, "Language"), "en");
  EXPECT_EQ(ChildText(content, "People"), "");
  server.Sync();
  EXPECT_TRUE(indexer.mContentQueries.empty());
  EXPECT_FALSE(SegmentExists(second));

  // The index holds the crawl's text; the reply's went to the client only.
  Indexer::DocData key;
  indexer.AllocDocData(kPath, "", "", 0, 0, 0, 0, 0, 0, false, true, "", "", 0, "", key);
  int32_t id = -1;
  ASSERT_TRUE(
      indexer.mEngine->FindDocument(id, key.Data(), key.Length(), Kestrun::kFindConfirmAlways));
  std::vector<std::u16string> texts;
  indexer.mEngine->GetFieldsForDocuments({id}, texts, 0, 0);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(KsUTF16ToUTF8(texts[0]), "first papa");
}

TEST_F(ContentAnswer, ARequestWhoseConnectionIsNotThereIsDroppedUnanswered) {
  QueryIndexer server(Queued(false));
  QueryClient live(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  KestrunCommandReceiver* receiver = server.OnlyReceiver();
  ASSERT_NE(receiver, nullptr);
  const uint64_t serial = receiver->Serial();
  KestrunCommandReceiver* gone = nullptr;
  {
    QueryClient leaving(server.Port());
    ASSERT_TRUE(server.WaitForReceivers(2));
    server.ForEachReceiver([&](KestrunCommandReceiver& each) {
      if (&each != receiver) gone = &each;
    });
  }
  ASSERT_TRUE(server.WaitForReceivers(1));
  ASSERT_NE(gone, nullptr);

  struct Case {
    std::string name;
    KestrunCommandReceiver* receiver;
    uint64_t serial;
  };
  const std::vector<Case> cases = {
      {"the connection has gone", gone, 0},
      {"another connection at its address", receiver, serial + 1000},
  };
  Indexer& indexer = server.indexer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Sync();
    indexer.mContentQueries.push_back({c.receiver, c.serial, 7, kPath});
    indexer.mContentQueries.push_back({receiver, serial, 8, "/loc/other.txt"});
    const std::string segment = PostContent(server, kPath, u"romeo");
    server.Sync();
    ASSERT_EQ(indexer.mContentQueries.size(), 1u);
    EXPECT_EQ(indexer.mContentQueries[0].tag, 8);
    indexer.mContentQueries.clear();
    EXPECT_FALSE(SegmentExists(segment));
    EXPECT_EQ(live.ReceiveWithin(0.5), nullptr);
  }
}

}  // namespace
