// The writing half of a query connection: one thread that sends the connection's replies
// in the order they were put.
#include "indexer/query/QuerySender.h"
#include "foundation/ExceptionQueue.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/query/QueryReceiver.h"
#include "net/CSSLConnection.h"
#include "runtime/CLogFile.h"
#include "threads/CMutex.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"

namespace {

namespace X = XMLHelper;

}  // namespace

KestrunResultSender::KestrunResultSender(KestrunResultSender** slot, CMutex* mutex,
                                         CSemaphore* ended, Indexer* indexer,
                                         KestrunCommandReceiver* receiver,
                                         CSSLConnection* connection)
    : CThread(slot, mutex, ended),
      mIndexer(indexer),
      mReceiver(receiver),
      mConnection(connection),
      mPipe(receiver->GetResultPipe()) {}

KestrunResultSender::~KestrunResultSender() = default;

void KestrunResultSender::LogLine(const std::string& what) {
  CLogFile* log = mIndexer->LogForOtherThreads();
  if (!indexer_log::Enabled(log, indexer_log::kConnections)) return;
  // A connection that has not logged in is limited in what it can make the log keep.
  if (mReceiver->IsProven()) {
    log->TimedLog("result sender thread 0x%016" PRIxPTR " %s\n", reinterpret_cast<uintptr_t>(this),
                  what.c_str());
  } else {
    log->PeerTimedLog("result sender thread 0x%016" PRIxPTR " %s\n",
                      reinterpret_cast<uintptr_t>(this), what.c_str());
  }
}

int KestrunResultSender::Run() {
  LogLine("started");
  mEnd = false;
  while (!mEnd) {
    KestrunReplyQueue::Entry reply;
    try {
      reply = mPipe->Get();
    } catch (...) {
      // Only an aborted pipe fails a take, whatever it throws; nothing will ever come out
      // of it again.
      mEnd = true;
      break;
    }
    if (!reply) {
      mEnd = true;
      break;
    }
    if (!SendOne(*reply)) {
      DropUntilEndMarker();
      mEnd = true;
    }
  }
  LogLine("stopped");
  return 0;
}

bool KestrunResultSender::SendOne(const std::string& reply) {
  try {
    // The receiver writes the TLS answer and switches the connection under this mutex.
    StMutexLocker writing(GetMutex());
    // The method in force as the reply goes out, not when it was put or taken: a client
    // that has just asked for compression gets it from the next document on.
    const auto method = CompressionMethod(mReceiver->GetCompressionMethod());
    if (method != CompressionMethod::None && !mCompressor) {
      mCompressor = std::make_unique<CDataCompressor>();
    }
    mxml_node_t* noTree = nullptr;
    X::SendXMLToConnection(mConnection, kSendSeconds, method, mCompressor.get(), false, noTree,
                           reply.c_str());
    return true;
  } catch (...) {
    // Every failure of a send is converted, then sorted: the peer's end of the connection
    // closes it, anything else is ours and queued while the next reply goes out.
    const HierarchicalException failure = CurrentHierarchicalException();
    if (X::IsEndOfConnection(failure)) {
      LogLine("could not send a reply, closing the connection: " + std::string(failure.what()));
      // A reply cut off mid-way leaves the stream out of step; the receiver's read ends
      // with the close as well.
      mConnection->Close();
      return false;
    }
    KsQueueFailure(mIndexer->mExceptionQueue, failure, KestrunCommandReceiver::kSenderClass,
                   "KestrunResultSender");
    return true;
  }
}

void KestrunResultSender::DropUntilEndMarker() {
  for (;;) {
    KestrunReplyQueue::Entry reply;
    try {
      reply = mPipe->Get();
    } catch (...) {
      return;  // an aborted pipe, whatever it throws: nothing is left to drop
    }
    if (!reply) return;
  }
}
