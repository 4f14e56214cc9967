// CrawlerResultReceiver: the thread that reads the crawler's results and posts them to the
// indexer thread.
//
// Each "CrawlerResult" document becomes one action per child element (kind 2000, priority
// 2, the element detached and owned by the action), in document order; other documents
// are dropped. The receiver never interprets a result.
//
// Threads: built by the indexer thread (Indexer::StartCrawlerAndCrawlerThreads), which
// starts it; runs on its own and disposes of itself, the thread library clearing the
// indexer's result receiver slot under its mutex. It only reads the connection, which it
// borrows from the command sender: the sender closes it once this slot is empty.
//
// End: its last action is always the crawler-exited one (kind 2001, priority 2). A line
// that is not a message header ends it with that action alone; a failed line read (the
// crawler went, or the sender aborted the connection) posts the failure first, with a
// "CRRe" level, as kind 3002 (priority 0); a connection that ends inside a message ends it
// quietly. Any other failure (a malformed document, say) leaves a "CRRe" chain on the
// indexer's exception queue and the next line is read.
#pragma once

#include <cstdint>
#include <memory>

#include "base/HierarchicalException.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"

class CDataCompressor;
class CMutex;
class CSSLConnection;
class Indexer;

class CrawlerResultReceiver : public CThread {
 public:
  // Class code of the level added to a failure the receiver reports.
  static constexpr uint32_t kClass = KsClassCode("CRRe");
  // Longest header line, and the seconds each part of a document may take once announced.
  static constexpr int kLineMaxLength = 256;
  static constexpr int kReceiveSeconds = 10;

  // slot and mutex are the indexer's result receiver slot; connection is borrowed.
  CrawlerResultReceiver(CrawlerResultReceiver** slot, CMutex* mutex, Indexer* indexer,
                        CSSLConnection* connection);
  ~CrawlerResultReceiver() override;

  // Posts the result elements of document (detaching them); the caller frees the rest.
  void ProcessXMLResult(mxml_node_t* document);

 protected:
  int Run() override;

 private:
  void QueueFailure();

  Indexer* mIndexer;
  CSSLConnection* mConnection;
  std::unique_ptr<CDataCompressor> mCompressor;
};
