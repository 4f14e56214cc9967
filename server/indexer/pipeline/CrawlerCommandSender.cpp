// The writing half of the crawler link: one thread that sends the queued crawler commands.
#include "indexer/pipeline/CrawlerCommandSender.h"
#include "foundation/ExceptionQueue.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "base/HierarchicalException.h"
#include "foundation/CrawlerProtocol.h"
#include "net/CSSLConnection.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;

// How often the tear-down looks whether the result receiver has ended.
constexpr double kReceiverPollSeconds = 0.01;

bool ReceiverLives(Indexer& indexer) {
  StMutexLocker locker(&indexer.mCrawlerResultReceiverMutex);
  return indexer.mCrawlerResultReceiver != nullptr;
}

}  // namespace

CrawlerCommandSender::CrawlerCommandSender(CrawlerCommandSender** slot, CMutex* mutex,
                                           Indexer* indexer,
                                           std::unique_ptr<CSSLConnection> connection)
    : CThread(slot, mutex, nullptr),
      mIndexer(indexer),
      mQueue(&indexer->mCrawlerCommandQueue),
      mConnection(std::move(connection)) {}

CrawlerCommandSender::~CrawlerCommandSender() = default;

int CrawlerCommandSender::Run() {
  for (;;) {
    Command command;
    try {
      mQueue->Get(&command);
    } catch (...) {
      // An aborted queue is the indexer's word to end; any other failure of the take is
      // ours to report, and the queue is of no use afterwards either.
      const HierarchicalException failure = CurrentHierarchicalException();
      if (!failure.FirstIs(KsClassCode("thre"), 5)) QueueFailure();
      break;
    }
    if (!command.node) continue;
    if (!SendCommand(command)) break;
  }
  TearDown();
  return 0;
}

bool CrawlerCommandSender::SendCommand(Command& command) {
  try {
    XMLTree document(X::AddElement(nullptr, CrawlerProtocol::crawlerCommand));
    X::AdoptElement(document.get(), command.node.release());
    mxml_node_t* root = document.release();
    // release: the document is freed whether the send succeeds or not.
    X::SendXMLToConnection(mConnection.get(), kSendSeconds, CompressionMethod::None, nullptr, true,
                           root, nullptr);
    return true;
  } catch (...) {
    // A command cut off or never written leaves the crawler without it and the stream
    // perhaps out of step: the link is relaunched and the crawl resumed rather than the
    // command lost on a link that goes on.
    QueueFailure();
    return false;
  }
}

void CrawlerCommandSender::TearDown() {
  {
    // Under the slot's mutex the receiver cannot end and go while it is being aborted.
    StMutexLocker locker(&mIndexer->mCrawlerResultReceiverMutex);
    if (mIndexer->mCrawlerResultReceiver != nullptr) mConnection->Abort(nullptr);
  }
  // The receiver borrows the connection: it must have left it before it is closed.
  while (ReceiverLives(*mIndexer)) CThread::Sleep(kReceiverPollSeconds);
  mConnection->Close();
}

void CrawlerCommandSender::QueueFailure() {
  KsQueueFailure(mIndexer->mExceptionQueue, CurrentHierarchicalException(), kClass,
                 "CrawlerCommandSender");
}
