// KestrunCommandReceiver and KestrunResultSender: the two threads of one query connection.
//
// The receiver reads the client's documents, handles the connection-level requests itself
// (compression, TLS, binary dates), answers at once what must not wait behind a search
// (search progress and abort, the cached administration snapshots, refusals of
// administration commands) and posts every other request to the indexer thread as an
// IndexerAction::Action (kind 1 queries, priority 1; kind 0 administration, priority 0).
// The sender writes every reply of the connection, in the order put, with the
// compression method the client chose.
//
// Threads: built by the listener thread (not started; the listener starts it), run on
// their own threads. The receiver is in the listener's connection-thread list from its
// constructor until its DeleteAndClearExternalRef, both under the listener's list mutex.
// Any other thread that answers a request puts its reply only through
// Indexer::SendReply, which holds that mutex while it checks that the receiver is still
// listed and puts the reply.
//
// Ownership: the receiver owns its connection (closed and freed with it) and the reply
// queue. The queue lives as long as the receiver, not the sender, so a reply put after the
// sender has ended (while the receiver is still listed) is never sent and is freed with
// the receiver, never handed to a sender that is gone. A reply put is the queue's; the
// sender frees it once sent. An empty entry is the sender's end marker.
//
// What a peer may hold: the connection has the listener's time to log in (on an index
// that asks for no login, its first request admits it instead); after that an idle
// connection stays. Once the first byte of a message has come, the header line must
// follow within the message time-out (the listener's UnauthenticatedTimeout), the body
// under the framing's progress rule. While more than kMaxQueuedReplyBytes of replies wait
// for the client to take them, the receiver reads no more requests; when that lasts
// kReplyBacklogSeconds, it closes the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CPipe.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"
#include "threads/CThread.h"
#include "xml/XMLTreeHolder.h"

class CDataCompressor;
class CSSLConnection;
class Indexer;
class KestrunResultSender;

// The replies of one query connection on their way to its sender, each kept as the text it
// is sent as (the tree is freed when it is put), so that what waits is counted in bytes.
// Producers: the receiver thread and, through Indexer::SendReply, the indexer thread;
// consumer: the sender thread. An empty entry is the sender's end marker. The queue owns
// what it holds: entries still queued at Abort or when the queue goes are freed with it.
class KestrunReplyQueue {
 public:
  // A reply's text, or null for the end marker.
  using Entry = std::unique_ptr<std::string>;

  KestrunReplyQueue() = default;
  KestrunReplyQueue(const KestrunReplyQueue&) = delete;
  KestrunReplyQueue& operator=(const KestrunReplyQueue&) = delete;

  // Queues reply's text and frees reply, also when it throws (the queue was aborted, the
  // text could not be made); a null reply queues the end marker.
  void Put(XMLTree reply);
  // The next entry, waiting without limit. Throws "thre" 5 once the queue is aborted.
  Entry Get();
  // The same within microseconds; false when nothing came.
  bool TimedGet(Entry& entry, long long microseconds);
  // Frees what is queued and makes every later call fail.
  void Abort();
  // Bytes of the texts put and not yet taken.
  int64_t QueuedBytes() const { return mBytes.load(); }

 private:
  CPipe<Entry> mPipe{-1};
  std::atomic<int64_t> mBytes{0};
};

// The search control of one query connection. The time-out is written and read by the
// indexer thread only ("Search" requests set it for this and the connection's later
// searches; 0 or less: none). "AbortSearch" is written by the receiver thread, the tag
// before the flag; the indexer thread clears the flag when one of the connection's searches
// starts and stops the running search when the flag is up with that search's tag.
struct KestrunSearchControl {
  std::atomic<double> timeoutSeconds{0.0};
  std::atomic<int32_t> abortTag{0};
  std::atomic<bool> abortRequested{false};
};

class KestrunCommandReceiver : public CThread {
 public:
  // Class codes of the levels the two threads add when they give up on a failure.
  static constexpr uint32_t kReceiverClass = KsClassCode("KCRc");
  static constexpr uint32_t kSenderClass = KsClassCode("KRSn");

  // Appends itself to list under listMutex (when a list is given) and owns connection.
  KestrunCommandReceiver(std::vector<CThread*>* list, CMutex* listMutex, Indexer* indexer,
                         CSSLConnection* connection);
  ~KestrunCommandReceiver() override;

  // Handles one received document; the caller keeps and frees it (elements that must
  // outlive the call are detached first).
  void ProcessXMLCommand(mxml_node_t* root);
  KestrunReplyQueue* GetResultPipe() { return &mReplyPipe; }

  // The bound on replies waiting for a client that does not take them, and how long the
  // receiver waits for the client to bring them under it before it closes the connection.
  static constexpr int64_t kMaxQueuedReplyBytes = int64_t(4) << 20;
  static constexpr int kReplyBacklogSeconds = 30;
  // Seconds a message has, once its first byte has come (the listener sets it before the
  // thread starts; 30 until then).
  void SetMessageTimeout(int seconds) { mMessageTimeout = seconds; }

  // Values that cross threads, each read and written whole.
  uint32_t GetCompressionMethod() const { return mCompressionMethod.load(); }
  bool IsLoggedIn() const { return mLoggedIn.load(); }
  bool IsAdministrator() const { return mAdministrator.load(); }
  // A successful login also lifts the connection's time to log in, for good.
  void SetLogin(bool loggedIn, bool administrator);
  // The peer has logged in (or been admitted by an index that asks for no login) once: its
  // lines are logged in full from then on.
  bool IsProven() const { return mProven.load(); }
  bool BinaryDates() const { return mBinaryDates.load(); }
  // The login challenge of this connection; read and made by the indexer thread only,
  // under the listener's list mutex.
  std::string& ChallengeKey() { return mChallengeKey; }
  // The client connects from this machine.
  bool IsLocal() const { return mLocal; }
  // The connection is under TLS, or local: secrets may be sent in a decryptable form.
  bool IsSecureOrLocal() const;
  // What this connection asks of its own searches (its time-out and its "AbortSearch"). The
  // indexer thread takes the pointer under the listener's check when a search starts and
  // keeps it while it searches, so the state outlives a connection that ends meanwhile.
  const std::shared_ptr<KestrunSearchControl>& SearchControl() const { return mSearchControl; }

  // Unique among the receivers of this process (from 1), so that a reply is delivered only
  // to the connection that asked, even when a new receiver reuses an ended one's address.
  uint64_t Serial() const { return mSerial; }
  // True when receiver is listed by the listener (list held in locker, as
  // LockAndCheckConnectionThread) and is the connection of that serial (0: any).
  static bool IsConnection(KestrunCommandReceiver* receiver, uint64_t serial) {
    return serial == 0 || receiver->mSerial == serial;
  }

  // Requests of this connection queued for the indexer thread and not handled yet; the
  // receiver waits before it queues more than the limit. Waiting there also waits for room
  // among the replies (WaitForReplyRoom).
  static constexpr int32_t kMaxPendingAnonymous = 16;
  static constexpr int32_t kMaxPendingLoggedIn = 256;
  const std::shared_ptr<std::atomic<int32_t>>& PendingActions() const { return mPending; }

  CSSLConnection* GetConnection() const { return mConnection; }
  Indexer* GetIndexer() const { return mIndexer; }

  // On the receiver thread: waits while more than kMaxQueuedReplyBytes of replies wait for
  // the client. False when that lasted kReplyBacklogSeconds: the connection is then closed.
  bool WaitForReplyRoom();

 protected:
  int Run() override;
  void DeleteAndClearExternalRef() override;

 private:
  void Admit();
  std::vector<CThread*>* mThreadList;
  CMutex* mListMutex;
  Indexer* mIndexer;
  CSSLConnection* mConnection;
  KestrunResultSender* mSender = nullptr;
  CMutex mSenderMutex;
  CSemaphore mSenderDone;
  KestrunReplyQueue mReplyPipe;
  std::unique_ptr<CDataCompressor> mCompressor;
  std::atomic<uint32_t> mCompressionMethod{0};
  std::atomic<bool> mLoggedIn{false};
  std::atomic<bool> mAdministrator{false};
  std::atomic<bool> mBinaryDates{false};
  std::atomic<bool> mProven{false};
  int mMessageTimeout = 30;
  std::string mChallengeKey;
  bool mLocal = false;
  bool mEnd = false;
  const uint64_t mSerial;
  std::shared_ptr<std::atomic<int32_t>> mPending = std::make_shared<std::atomic<int32_t>>(0);
  std::shared_ptr<KestrunSearchControl> mSearchControl = std::make_shared<KestrunSearchControl>();
};
