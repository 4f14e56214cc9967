// The reading half of the crawler link: one thread that turns the crawler's result
// documents into actions for the indexer thread.
#include "indexer/pipeline/CrawlerResultReceiver.h"
#include "foundation/ExceptionQueue.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "foundation/CrawlerProtocol.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "net/CSSLConnection.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;

// Puts an action on the indexer's queue; a queue that no longer takes any (the process is
// ending) is said on standard error, since nobody is left to read it anywhere else.
void Post(Indexer& indexer, IndexerAction::Action action) {
  try {
    indexer.mActionQueue.Put(std::move(action));
  } catch (...) {
    std::fprintf(stderr, "CrawlerResultReceiver: an action could not be queued: %s\n",
                 CurrentHierarchicalException().what());
  }
}

// The crawler went (or the link was cut) while a document was on its way: the end of the
// link, not a fault.
bool EndsLink(const HierarchicalException& failure) {
  return failure.Has(net_error::kClass) || failure.Has(X::kErrorClass, X::kPeerLeft);
}

}  // namespace

CrawlerResultReceiver::CrawlerResultReceiver(CrawlerResultReceiver** slot, CMutex* mutex,
                                             Indexer* indexer, CSSLConnection* connection)
    : CThread(slot, mutex, nullptr),
      mIndexer(indexer),
      mConnection(connection),
      mCompressor(std::make_unique<CDataCompressor>()) {}

CrawlerResultReceiver::~CrawlerResultReceiver() = default;

int CrawlerResultReceiver::Run() {
  for (bool reading = true; reading;) {
    std::string line;
    try {
      mConnection->ReadLine(line, 0, kLineMaxLength);
    } catch (...) {
      HierarchicalException failure = CurrentHierarchicalException();
      failure.AddLevel(kClass, 100, 1, 0);
      IndexerAction::Action action;
      action.kind = IndexerAction::kExceptionCaught;
      action.priority = 0;
      action.exception = std::make_unique<HierarchicalException>(std::move(failure));
      Post(*mIndexer, std::move(action));
      break;
    }
    try {
      if (!X::IsXMLStreamHeaderLine(line)) break;
      XMLTree document;
      try {
        document.reset(
            X::ReceiveXMLFromConnection(mConnection, kReceiveSeconds, line, mCompressor.get()));
      } catch (...) {
        if (!EndsLink(CurrentHierarchicalException())) throw;
        reading = false;
      }
      if (document) ProcessXMLResult(document.get());
    } catch (...) {
      // A document that does not read, or whose results could not be posted, is reported;
      // the next message may be fine.
      QueueFailure();
    }
  }
  IndexerAction::Action exited;
  exited.kind = IndexerAction::kActionCrawlerExited;
  exited.priority = 2;
  Post(*mIndexer, std::move(exited));
  return 0;
}

void CrawlerResultReceiver::ProcessXMLResult(mxml_node_t* document) {
  if (X::GetElementName(document) != CrawlerProtocol::crawlerResult) return;
  // Element children only: text between the results is no result.
  mxml_node_t* next = nullptr;
  for (mxml_node_t* child = X::GetFirstChildElement(document); child; child = next) {
    next = X::GetNextSiblingElement(child);
    IndexerAction::Action action;
    action.kind = IndexerAction::kActionCrawlerResult;
    action.priority = 2;
    action.node.reset(X::DetachElement(child));
    mIndexer->mActionQueue.Put(std::move(action));
  }
}

void CrawlerResultReceiver::QueueFailure() {
  KsQueueFailure(mIndexer->mExceptionQueue, CurrentHierarchicalException(), kClass,
                 "CrawlerResultReceiver");
}
