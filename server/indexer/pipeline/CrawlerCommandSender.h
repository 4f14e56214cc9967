// CrawlerCommandSender: the thread that writes the indexer's commands to its crawler.
//
// It takes each entry of the indexer's crawler command queue in order, wraps its element
// in a "CrawlerCommand" document and sends it uncompressed. It owns the crawler connection
// for the life of the link; the result receiver borrows it.
//
// Threads: built by the indexer thread (Indexer::StartCrawlerAndCrawlerThreads), which
// starts it; runs on its own and disposes of itself, the thread library clearing the
// indexer's command sender slot under its mutex. The indexer thread is the only producer
// of the queue, this thread its only consumer.
//
// End: an aborted queue (the crawler exited, or the indexer stops) or a failed send. A
// failed send leaves a "CCSn" chain on the indexer's exception queue and tears the link
// down rather than go on with a connection whose stream is out of step: the receiver then
// ends and posts the crawler-exited action, on which the indexer relaunches the crawler
// and resumes the crawl. Tear-down: abort the connection under the receiver slot's mutex
// while a receiver lives (its blocked read fails and it ends), wait until the receiver
// slot is empty, and only then close the connection, which goes with the sender.
#pragma once

#include <cstdint>
#include <memory>

#include "indexer/Indexer.h"
#include "threads/CThread.h"

class CMutex;
class CSSLConnection;

class CrawlerCommandSender : public CThread {
 public:
  using Command = CrawlerCommand;
  // Class code of the level added to a failure the sender queues.
  static constexpr uint32_t kClass = KsClassCode("CCSn");
  // Seconds one command document may take to be written.
  static constexpr int kSendSeconds = 60;

  // slot and mutex are the indexer's command sender slot; the sender owns connection.
  CrawlerCommandSender(CrawlerCommandSender** slot, CMutex* mutex, Indexer* indexer,
                       std::unique_ptr<CSSLConnection> connection);
  ~CrawlerCommandSender() override;

 protected:
  int Run() override;

 private:
  // Sends one command; false when the send failed (the failure is queued).
  bool SendCommand(Command& command);
  void TearDown();
  void QueueFailure();

  Indexer* mIndexer;
  CPipe<Command>* mQueue;
  std::unique_ptr<CSSLConnection> mConnection;
};
