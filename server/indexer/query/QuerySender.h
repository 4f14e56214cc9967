// KestrunResultSender: the thread that writes the replies of one query connection.
//
// It takes the replies from its receiver's reply queue (as the texts they were put as), in
// the order they were put, and sends each with the compression method the client has
// chosen at that moment (read at each send, not when the reply was put), then frees it. An
// empty entry ends it; what follows the end marker stays in the queue, which the receiver
// frees with itself.
//
// Threads: built and started by the receiver thread (KestrunCommandReceiver::Run), runs on
// its own thread, and disposes of itself when it has taken the end marker: the thread
// library clears the receiver's sender slot under the receiver's sender mutex and then
// posts the receiver's sender semaphore. The sender holds that same mutex (its CThread
// mutex) around each write, so that the receiver's "StartingTLS" answer and the switch to
// TLS, made under the mutex too, never interleave with a reply on the wire.
//
// Failures: a broken or timed-out connection is the peer's doing: logged (bit 0 of the log
// category), the connection is closed (a partly written message leaves it out of step, and
// the receiver then ends too) and the replies still queued are freed unsent. A failure of
// our own making (a reply too large to send, the compression library failing) is queued
// on the indexer's exception queue with a level "KRSn" 100/1/0, and the next reply goes
// out as usual.
#pragma once

#include <memory>
#include <string>

#include "threads/CThread.h"

class CDataCompressor;
class CMutex;
class CSemaphore;
class CSSLConnection;
class Indexer;
class KestrunCommandReceiver;
class KestrunReplyQueue;

class KestrunResultSender : public CThread {
 public:
  // Seconds each reply may take to be written.
  static constexpr int kSendSeconds = 60;

  // slot, mutex and semaphore are the receiver's; indexer, receiver and connection are
  // borrowed and outlive the sender (the receiver waits for its end).
  KestrunResultSender(KestrunResultSender** slot, CMutex* mutex, CSemaphore* ended,
                      Indexer* indexer, KestrunCommandReceiver* receiver,
                      CSSLConnection* connection);
  ~KestrunResultSender() override;

 protected:
  int Run() override;

 private:
  // Writes one reply. False when the connection has failed for good.
  bool SendOne(const std::string& reply);
  // Frees the entries still queued, up to and with the end marker.
  void DropUntilEndMarker();
  void LogLine(const std::string& what);

  Indexer* mIndexer;
  KestrunCommandReceiver* mReceiver;
  CSSLConnection* mConnection;
  KestrunReplyQueue* mPipe;
  bool mEnd = false;
  std::unique_ptr<CDataCompressor> mCompressor;  // made at the first compressed reply
};
