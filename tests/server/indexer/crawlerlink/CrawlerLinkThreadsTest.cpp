// The link's two threads over a real connection to the fake crawler: what the receiver
// posts and how it ends, what the sender writes, and how the link is torn down and
// relaunched.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/CrawlerProtocol.h"
#include "net/CSSLConnection.h"
#include "net/NetErrors.h"
#include "server/indexer/IndexerTestSupport.h"
#include "server/indexer/crawlerlink/CrawlerLinkTestSupport.h"
#include "xml/XMLHelper.h"

namespace crawlerlink_test {
namespace {

namespace X = XMLHelper;

constexpr uint32_t kCRRe = KsClassCode("CRRe");
constexpr uint32_t kCCSn = KsClassCode("CCSn");

// One posted action as kind, priority and element name.
struct Posted {
  int32_t kind;
  int32_t priority;
  std::string element;
  bool operator==(const Posted&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Posted& posted) {
  return out << "{" << posted.kind << ", " << posted.priority << ", " << posted.element << "}";
}

std::vector<Posted> Summary(const std::vector<IndexerAction::Action>& actions) {
  std::vector<Posted> summary;
  summary.reserve(actions.size());
  for (const IndexerAction::Action& action : actions) {
    summary.push_back(
        {action.kind, action.priority, std::string(X::GetElementName(action.node.get()))});
  }
  return summary;
}

// Documents as the framing sends them, whatever the spelling of their empty elements.
std::vector<std::string> Normalized(const std::vector<std::string>& texts) {
  std::vector<std::string> normalized;
  normalized.reserve(texts.size());
  for (const std::string& text : texts) {
    XMLTree document(X::LoadString(text));
    normalized.push_back(X::SaveCompactText(document.get()));
  }
  return normalized;
}

int ExceptionCount(Indexer& indexer, uint32_t classCode) {
  int count = 0;
  std::unique_ptr<std::exception> failure;
  while (indexer.mExceptionQueue.TimedGet(&failure, 0)) {
    auto* chain = dynamic_cast<HierarchicalException*>(failure.get());
    if (chain && chain->Has(classCode, 100)) ++count;
  }
  return count;
}

struct EndingCase {
  const char* mode;
  std::vector<Posted> posted;  // in order, the crawler-exited action last
  int receiverFailures;        // "CRRe" chains left on the exception queue
};

class ReceiverEndingTest : public CrawlerLinkTest,
                           public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ReceiverEndingTest, PostsResultsAndEndsWithTheCrawlerExitedAction) {
  SetMode(GetParam().mode);
  bool started = false;
  ASSERT_EQ(StartFailure(&started).GetLevelCount(), 0u);
  ASSERT_TRUE(started);
  const std::vector<IndexerAction::Action> actions = ActionsUntilExited();
  EXPECT_EQ(Summary(actions), GetParam().posted);
  EXPECT_TRUE(WaitUntil([this] { return !ReceiverLives(); }));
  // The sender outlives the receiver until the indexer aborts its queue.
  EXPECT_TRUE(SenderLives());
  EXPECT_EQ(ExceptionCount(indexer, kCRRe), GetParam().receiverFailures);
  for (const IndexerAction::Action& action : actions) {
    if (action.kind != IndexerAction::kExceptionCaught) {
      EXPECT_EQ(action.exception, nullptr);
      continue;
    }
    auto* chain = dynamic_cast<HierarchicalException*>(action.exception.get());
    ASSERT_NE(chain, nullptr);
    EXPECT_TRUE(chain->Has(kCRRe, 100)) << chain->what();
    EXPECT_TRUE(chain->Has(net_error::kClass)) << chain->what();
  }
}

const Posted kExited{IndexerAction::kActionCrawlerExited, 2, ""};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverEndingTest,
    ::testing::Values(
        // Text between the results is no result; a document of another kind is dropped.
        EndingCase{"results",
                   {{IndexerAction::kActionCrawlerResult, 2, "FileReference"},
                    {IndexerAction::kActionCrawlerResult, 2, "CrawlingPaused"},
                    {IndexerAction::kActionCrawlerResult, 2, "CrawlingDone"},
                    kExited},
                   0},
        EndingCase{"bye", {kExited}, 0},
        // A malformed document is reported and the next line read.
        EndingCase{"malformed", {kExited}, 1},
        // A connection that ends inside a message ends the receiver quietly.
        EndingCase{"cut", {kExited}, 0},
        // A failed line read comes first as the exception action.
        EndingCase{"close", {{IndexerAction::kExceptionCaught, 0, ""}, kExited}, 0}));

TEST_F(CrawlerLinkTest, ResultElementsArriveDetachedWithTheirChildren) {
  SetMode("results");
  ASSERT_EQ(StartFailure().GetLevelCount(), 0u);
  std::vector<IndexerAction::Action> actions = ActionsUntilExited();
  ASSERT_FALSE(actions.empty());
  mxml_node_t* reference = actions.front().node.get();
  ASSERT_EQ(X::GetElementName(reference), CrawlerProtocol::fileRef);
  std::string path;
  EXPECT_TRUE(X::GetString(reference, CrawlerProtocol::fileRefPath, path));
  EXPECT_EQ(path, "/a/b.txt");
  int64_t size = 0;
  EXPECT_TRUE(X::GetInt64(reference, CrawlerProtocol::fileRefSize, size));
  EXPECT_EQ(size, 12);
  EXPECT_EQ(indexer_test::ChildNames(reference), (std::vector<std::string>{"Path", "Size"}));
}

struct DocumentCase {
  const char* text;
  std::vector<std::string> elements;
};

TEST_F(CrawlerLinkTest, ProcessXMLResultPostsOneActionPerChildElement) {
  const DocumentCase cases[] = {
      {"<CrawlerResult>a<CrawlingPaused/>b<!-- c --><CrawlingDone/>d</CrawlerResult>",
       {"CrawlingPaused", "CrawlingDone"}},
      {"<CrawlerResult><PrivilegeError><Path>/x</Path></PrivilegeError></CrawlerResult>",
       {"PrivilegeError"}},
      {"<CrawlerResult>only text</CrawlerResult>", {}},
      {"<CrawlerCommand><StartCrawling/></CrawlerCommand>", {}},
  };
  // Built and never started: the object only lends its ProcessXMLResult.
  CrawlerResultReceiver receiver(&indexer.mCrawlerResultReceiver,
                                 &indexer.mCrawlerResultReceiverMutex, &indexer, nullptr);
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.text);
    XMLTree document(X::LoadString(c.text));
    receiver.ProcessXMLResult(document.get());
    std::vector<std::string> names;
    IndexerAction::Action action;
    while (indexer.mActionQueue.TimedGet(&action, 0)) {
      EXPECT_EQ(action.kind, IndexerAction::kActionCrawlerResult);
      EXPECT_EQ(action.priority, 2);
      names.emplace_back(X::GetElementName(action.node.get()));
    }
    EXPECT_EQ(names, c.elements);
    // What was posted left the document; the text stays for the caller to free.
    if (!c.elements.empty()) {
      EXPECT_EQ(X::GetFirstChildElement(document.get()), nullptr);
    }
  }
}

TEST_F(CrawlerLinkTest, SenderWrapsEachCommandInItsOwnDocumentInOrder) {
  ASSERT_EQ(StartFailure().GetLevelCount(), 0u);
  XMLTree start(X::AddElement(nullptr, CrawlerProtocol::startCrawling));
  X::AddString(start.get(), CrawlerProtocol::startCrawlingPath, "/data");
  PutCommand(std::move(start));
  PutCommand(XMLTree());  // an entry without element is skipped
  PutCommand(XMLTree(X::AddElement(nullptr, CrawlerProtocol::abortCrawling)));
  PutCommand(XMLTree(X::AddElement(nullptr, CrawlerProtocol::resumeCrawling)));
  EXPECT_TRUE(WaitUntil([this] { return RecordedWith("command ").size() == 3; }));
  const std::vector<std::string> expected = {
      "<CrawlerCommand><StartCrawling><Path>/data</Path></StartCrawling></CrawlerCommand>",
      "<CrawlerCommand><AbortCrawling/></CrawlerCommand>",
      "<CrawlerCommand><ResumeCrawling/></CrawlerCommand>"};
  EXPECT_EQ(Normalized(RecordedWith("command ")), Normalized(expected));
  EXPECT_EQ(ExceptionCount(indexer, kCCSn), 0);
}

TEST_F(CrawlerLinkTest, CommandQueuedWhileTheLinkIsDownGoesToTheNextCrawler) {
  PutCommand(XMLTree(X::AddElement(nullptr, CrawlerProtocol::abortCrawling)));
  ASSERT_EQ(StartFailure().GetLevelCount(), 0u);
  EXPECT_TRUE(WaitUntil([this] { return !RecordedWith("command ").empty(); }));
  EXPECT_EQ(Normalized(RecordedWith("command ")),
            Normalized({"<CrawlerCommand><AbortCrawling/></CrawlerCommand>"}));
}

TEST_F(CrawlerLinkTest, ShutdownWithALiveCrawlerEndsBothThreadsAndClosesTheConnection) {
  ASSERT_EQ(StartFailure().GetLevelCount(), 0u);
  const int32_t pid = indexer.mCrawler.pid;
  ASSERT_TRUE(SenderLives());
  ASSERT_TRUE(ReceiverLives());
  indexer.mCrawlerCommandQueue.Abort();
  EXPECT_TRUE(WaitUntil([this] { return LinkGone(); }));
  // The receiver's read was cut by the sender's abort: it says so and ends the link.
  const std::vector<IndexerAction::Action> actions = ActionsUntilExited();
  EXPECT_EQ(Summary(actions),
            (std::vector<Posted>{{IndexerAction::kExceptionCaught, 0, ""}, kExited}));
  // Closed: the crawler reads the end of the connection and ends; nothing is left of it
  // once collected.
  EXPECT_TRUE(WaitUntil([this] { return Recorded("eof"); }));
  indexer.mCrawlerCommandQueue.Unabort();
  indexer.ReapCrawlerProcess();
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(ChildCount(), 0);
}

// The sender's tear-down on a connection of the test's own, with a receiver that exists
// but never reads: the abort reaches the connection at once, the sender stays until the
// receiver's slot is empty.
TEST_F(CrawlerLinkTest, SenderEndsOnlyOnceTheReceiverSlotIsEmpty) {
  CSSLConnection listener;
  auto connection = std::make_unique<CSSLConnection>();
  connection->SetPeer("127.0.0.1", listener.Listen(false, 0, 0, 1));
  connection->Connect(10);
  std::unique_ptr<CSSLConnection> peer(listener.Accept());
  auto receiver = std::make_unique<CrawlerResultReceiver>(&indexer.mCrawlerResultReceiver,
                                                          &indexer.mCrawlerResultReceiverMutex,
                                                          &indexer, connection.get());
  CThread::Launch(std::make_unique<CrawlerCommandSender>(&indexer.mCrawlerCommandSender,
                                                         &indexer.mCrawlerCommandSenderMutex,
                                                         &indexer, std::move(connection)));
  indexer.mCrawlerCommandQueue.Abort();
  std::string line;
  EXPECT_THROW(peer->ReadLine(line, 10, 256), HierarchicalException);
  CThread::Sleep(0.3);
  EXPECT_TRUE(SenderLives());
  receiver.reset();
  EXPECT_TRUE(WaitUntil([this] { return !SenderLives(); }));
}

TEST_F(CrawlerLinkTest, CrawlerExitThenRelaunchFindsBothSlotsEmpty) {
  SetMode("close");
  ASSERT_EQ(StartFailure().GetLevelCount(), 0u);
  const int32_t firstPid = indexer.mCrawler.pid;
  const std::vector<IndexerAction::Action> actions = ActionsUntilExited();
  ASSERT_FALSE(actions.empty());
  ASSERT_EQ(actions.back().kind, IndexerAction::kActionCrawlerExited);
  // The exit is the receiver's last post; its slot is cleared just after, as it ends.
  EXPECT_TRUE(WaitUntil([this] { return !ReceiverLives(); }));

  // The indexer thread's part: abort the queue, wait for both threads, reset, relaunch.
  indexer.mCrawlerCommandQueue.Abort();
  ASSERT_TRUE(WaitUntil([this] { return LinkGone(); }));
  indexer.mCrawlerCommandQueue.Unabort();
  SetMode("");
  bool started = false;
  ASSERT_EQ(StartFailure(&started).GetLevelCount(), 0u);
  EXPECT_TRUE(started);
  // The crawler that went was collected by the relaunch, which started a new one with new
  // hand-over files.
  EXPECT_TRUE(ProcessGone(firstPid));
  EXPECT_NE(indexer.mCrawler.pid, firstPid);
  const std::vector<std::string> argv = RecordedWith("argv ");
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_NE(argv[0], argv[1]);
  PutCommand(XMLTree(X::AddElement(nullptr, CrawlerProtocol::resumeCrawling)));
  EXPECT_TRUE(WaitUntil([this] { return !RecordedWith("command ").empty(); }));
}

// The crawler of a link that ended, still running after it: collected all the same.
TEST_F(CrawlerLinkTest, CrawlerThatOutlivesItsLinkIsKilledAndCollected) {
  SetMode("bye,linger");
  ASSERT_EQ(StartFailure().GetLevelCount(), 0u);
  const int32_t pid = indexer.mCrawler.pid;
  ASSERT_FALSE(ActionsUntilExited().empty());
  indexer.mCrawlerCommandQueue.Abort();
  ASSERT_TRUE(WaitUntil([this] { return LinkGone(); }));
  EXPECT_TRUE(WaitUntil([this] { return Recorded("eof"); }));
  EXPECT_FALSE(ProcessGone(pid));
  indexer.ReapCrawlerProcess();
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(indexer.mCrawler.pid, 0);
  EXPECT_EQ(ChildCount(), 0);
}

TEST_F(CrawlerLinkTest, FailedSendTearsTheLinkDown) {
  ASSERT_EQ(StartFailure().GetLevelCount(), 0u);
  // A command over the framing's limit cannot be sent; the crawler itself stays up.
  XMLTree start(X::AddElement(nullptr, CrawlerProtocol::startCrawling));
  X::AddString(start.get(), CrawlerProtocol::startCrawlingPath,
               std::string(X::kMaxDocumentLength + 1, 'p'));
  PutCommand(std::move(start));
  const std::vector<IndexerAction::Action> actions = ActionsUntilExited();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back().kind, IndexerAction::kActionCrawlerExited);
  EXPECT_TRUE(WaitUntil([this] { return LinkGone(); }));
  EXPECT_EQ(ExceptionCount(indexer, kCCSn), 1);
  // The connection was closed, not merely left.
  EXPECT_TRUE(WaitUntil([this] { return Recorded("eof"); }));
  EXPECT_TRUE(RecordedWith("command ").empty());
}

}  // namespace
}  // namespace crawlerlink_test
