// The reading half of a query connection, the indexer's list of open query connections,
// the reply path for handlers on the indexer thread, and the end of an indexer that was
// launched only to update.
#include "indexer/query/QueryReceiver.h"
#include "foundation/ExceptionQueue.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/HierarchicalException.h"
#include "foundation/StarterSettings.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/query/QueryListener.h"
#include "indexer/query/QueryProtocol.h"
#include "indexer/query/QuerySender.h"
#include "net/CSSLConnection.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "threads/CMutex.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace Q = KestrunQueryProtocol;

constexpr uint32_t kNetC = net_error::kClass;
constexpr int32_t kNetTimeOut = net_error::kTimeOut;
using net_error::kDeadlineError;

// Longest request header line read; longer ones end the connection.
constexpr int kLineMaxLength = 256;
// Seconds a client has to deliver the document its header line announced (for each chunk).
constexpr int kReceiveSeconds = 10;
// The largest document of a connection that has not logged in. Requests before a login
// (index information, the login itself, compression and TLS) are a few hundred bytes; a
// peer that has proved nothing must not make the indexer decode and parse tens of
// megabytes per connection.
constexpr size_t kNotLoggedInDocumentLength = size_t(256) << 10;
constexpr int kSendSeconds = 60;

// What the peer sent could not be taken, and the stream is out of step after it: an
// announcement over the limits, or a header line the framing refuses.
bool IsOutOfStep(const HierarchicalException& failure) {
  return failure.Has(X::kErrorClass, X::kTooLarge) ||
         failure.Has(X::kErrorClass, X::kBadHeaderLine);
}

// What the peer sent could not be taken, but the message was read whole: the next one
// can follow.
bool IsBadDocument(const HierarchicalException& failure) {
  return failure.Has(X::kErrorClass, X::kMalformedDocument) ||
         failure.Has(X::kErrorClass, X::kDecompressionFailed);
}

std::atomic<uint64_t> sNextReceiverSerial{0};

// How often a receiver that waits for room (among the queued requests or the replies)
// looks again.
constexpr double kRoomPollSeconds = 0.005;

// Puts an element on the indexer's action queue, which owns it from then on. False when
// the connection was closed while its receiver waited for room among the replies or the
// queued requests: the element is freed and the connection's reading ends.
bool Post(Indexer& indexer, int32_t kind, int32_t priority, KestrunCommandReceiver* receiver,
          XMLTree element) {
  IndexerAction::Action action;
  action.kind = kind;
  action.priority = priority;
  action.receiver = receiver;
  action.receiverSerial = receiver ? receiver->Serial() : 0;
  action.node = std::move(element);
  if (receiver) {
    // A connection waits while too many of its requests are queued, or too many bytes of
    // its replies: one client must not fill the indexer's memory, or its lanes, faster
    // than the indexer answers and the client reads.
    if (!receiver->WaitForReplyRoom()) return false;
    const std::shared_ptr<std::atomic<int32_t>>& pending = receiver->PendingActions();
    const int32_t limit = receiver->IsLoggedIn() ? KestrunCommandReceiver::kMaxPendingLoggedIn
                                                 : KestrunCommandReceiver::kMaxPendingAnonymous;
    while (pending->load() >= limit) {
      // A connection closed meanwhile (the peer's fault, or the process ending while the
      // indexer thread no longer takes actions) must not keep its receiver waiting.
      if (receiver->GetConnection()->IsClosing()) return false;
      CThread::Sleep(kRoomPollSeconds);
    }
    action.pending = IndexerAction::PendingToken(pending);
  }
  // An aborted queue (the process is ending) frees the action with the failure.
  indexer.mActionQueue.Put(std::move(action));
  return true;
}

// The progress the running search reported last (0 and -1.0 while none runs). The indexer
// thread stores both values; each is read here as one whole value.
void CurrentSearchProgress(Indexer& indexer, int32_t& action, float& value) {
  action = indexer.mSearch.progressAction.load();
  value = indexer.mSearch.progressValue.load();
}

}  // namespace

// ---- The reply queue -------------------------------------------------------------------

void KestrunReplyQueue::Put(XMLTree reply) {
  Entry text;
  // The compact text is what the framing sends: made here, it is what waits for the
  // client, and its length is what the bound counts.
  if (reply) text = std::make_unique<std::string>(X::SaveCompactText(reply.get()));
  reply.reset();
  const int64_t bytes = text ? int64_t(text->size()) : 0;
  mBytes += bytes;
  try {
    mPipe.Put(std::move(text));
  } catch (...) {
    // Whatever failed the put (an aborted pipe, no memory), the text was not queued and
    // must not stay counted.
    mBytes -= bytes;
    throw;
  }
}

KestrunReplyQueue::Entry KestrunReplyQueue::Get() {
  Entry text;
  mPipe.Get(&text);
  if (text) mBytes -= int64_t(text->size());
  return text;
}

bool KestrunReplyQueue::TimedGet(Entry& text, long long microseconds) {
  text.reset();
  if (!mPipe.TimedGet(&text, microseconds)) return false;
  if (text) mBytes -= int64_t(text->size());
  return true;
}

void KestrunReplyQueue::Abort() {
  mPipe.Abort();
  mBytes = 0;
}

// ---- The receiver thread ----------------------------------------------------------------

KestrunCommandReceiver::KestrunCommandReceiver(std::vector<CThread*>* list, CMutex* listMutex,
                                               Indexer* indexer, CSSLConnection* connection)
    : CThread(nullptr, listMutex, nullptr),
      mThreadList(list),
      mListMutex(listMutex),
      mIndexer(indexer),
      mConnection(connection),
      mSerial(sNextReceiverSerial.fetch_add(1) + 1) {
  // Everything that may fail comes before the registration: a constructor that throws
  // leaves no trace in the list, and the connection to the listener.
  try {
    std::string host;
    uint16_t port = 0;
    mConnection->GetPeerAddress(host, port);
    mLocal = CSSLConnection::IsLocalAddress(host);
  } catch (const HierarchicalException&) {
    mLocal = false;  // a peer whose address cannot be read is treated as remote
  }
  if (mThreadList) {
    StMutexLocker locker(mListMutex);
    mThreadList->push_back(this);
  }
}

KestrunCommandReceiver::~KestrunCommandReceiver() {
  // A receiver deleted without having run (its start failed) must not stay where the
  // reply path finds it; after a normal end there is nothing left to remove.
  if (mThreadList) {
    StMutexLocker locker(mListMutex);
    mThreadList->erase(
        std::remove(mThreadList->begin(), mThreadList->end(), static_cast<CThread*>(this)),
        mThreadList->end());
  }
  delete mConnection;
}

void KestrunCommandReceiver::DeleteAndClearExternalRef() {
  if (mThreadList) {
    StMutexLocker locker(mListMutex);
    auto found = std::find(mThreadList->begin(), mThreadList->end(), static_cast<CThread*>(this));
    if (found != mThreadList->end()) mThreadList->erase(found);
  }
  CThread::DeleteAndClearExternalRef();
}

bool KestrunCommandReceiver::IsSecureOrLocal() const { return mLocal || mConnection->IsTLS(); }

void KestrunCommandReceiver::SetLogin(bool loggedIn, bool administrator) {
  mLoggedIn.store(loggedIn);
  mAdministrator.store(administrator);
  if (loggedIn) Admit();
}

void KestrunCommandReceiver::Admit() {
  mConnection->ClearDeadline();
  mProven.store(true);
}

namespace {

// The indexer's log when it takes the connection lines (bit 0 of its category), else null.
CLogFile* ConnectionLog(Indexer& indexer) {
  CLogFile* log = indexer.LogForOtherThreads();
  return indexer_log::Enabled(log, indexer_log::kConnections) ? log : nullptr;
}

uintptr_t Address(const void* thread) { return reinterpret_cast<uintptr_t>(thread); }

// A connection line: in full once the peer has proved itself, else under the log's limit
// on what unauthenticated peers cause.
void ConnectionLine(Indexer& indexer, const KestrunCommandReceiver& receiver, const char* format,
                    ...) __attribute__((format(printf, 3, 4)));
void ConnectionLine(Indexer& indexer, const KestrunCommandReceiver& receiver, const char* format,
                    ...) {
  CLogFile* log = ConnectionLog(indexer);
  if (!log) return;
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (receiver.IsProven()) {
    log->TimedLog("%s", line);
  } else {
    log->PeerTimedLog("%s", line);
  }
}

// Queues a failure of our own making for the indexer thread, which logs and counts it.
void QueueFailure(Indexer& indexer, const HierarchicalException& failure) {
  KsQueueFailure(indexer.mExceptionQueue, failure, KestrunCommandReceiver::kReceiverClass,
                 "KestrunCommandReceiver");
}

// A failure the peer caused: logged with the connection lines, never queued (the queue
// counts toward the limit that stops the process, which no client may reach).
void LogPeerFailure(Indexer& indexer, const KestrunCommandReceiver& receiver, const char* outcome,
                    const HierarchicalException& failure) {
  ConnectionLine(indexer, receiver, "command receiver thread 0x%016" PRIxPTR " %s: %s\n",
                 Address(&receiver), outcome, failure.what());
}

// A read that ended in a time-out: why the connection closes.
void LogTimeOut(Indexer& indexer, const KestrunCommandReceiver& receiver, int messageSeconds,
                const HierarchicalException& failure) {
  if (!failure.FirstIs(kNetC, kNetTimeOut)) return;
  if (failure.First().error == kDeadlineError) {
    ConnectionLine(indexer, receiver,
                   "command receiver thread 0x%016" PRIxPTR
                   " closes the connection: no login within the time allowed\n",
                   Address(&receiver));
  } else {
    ConnectionLine(indexer, receiver,
                   "command receiver thread 0x%016" PRIxPTR
                   " closes the connection: a message stalled for %d s\n",
                   Address(&receiver), messageSeconds);
  }
}

}  // namespace

bool KestrunCommandReceiver::WaitForReplyRoom() {
  if (mReplyPipe.QueuedBytes() <= kMaxQueuedReplyBytes) return true;
  // A client that sends requests and never reads the replies must not make the indexer
  // keep them without bound; one that reads slowly gets its replies in its own time.
  const int64_t start = CDateTime::MonotonicMicroseconds();
  while (mReplyPipe.QueuedBytes() > kMaxQueuedReplyBytes) {
    if (CDateTime::MonotonicMicroseconds() - start >= int64_t(kReplyBacklogSeconds) * 1000000) {
      ConnectionLine(*mIndexer, *this,
                     "command receiver thread 0x%016" PRIxPTR
                     " closes the connection: %lld bytes of replies not taken for %d s\n",
                     Address(this), static_cast<long long>(mReplyPipe.QueuedBytes()),
                     kReplyBacklogSeconds);
      mConnection->Close();
      mEnd = true;
      return false;
    }
    CThread::Sleep(kRoomPollSeconds);
  }
  return true;
}

int KestrunCommandReceiver::Run() {
  try {
    CThread::Launch(std::make_unique<KestrunResultSender>(&mSender, &mSenderMutex, &mSenderDone,
                                                          mIndexer, this, mConnection));
  } catch (...) {
    // Whatever the start failed on is converted and queued. Without its sender the
    // connection cannot answer anything: it ends at once.
    QueueFailure(*mIndexer, CurrentHierarchicalException());
    return 0;
  }

  // From here on the sender runs on this receiver's pipe and mutex: whatever happens, the
  // receiver leaves the list, ends its sender and waits for it before it may be deleted.
  struct EndSteps {
    KestrunCommandReceiver* self;
    bool done = false;
    ~EndSteps() {
      if (!done) Run();
    }
    void Run() {
      done = true;
      try {
        self->mIndexer->RemoveKestrunCommandReceiver(self);
      } catch (...) {
        // Leaving the list failed (no memory for the notice): whatever it was, the end
        // steps must all run, so the end goes on regardless.
      }
      try {
        self->mReplyPipe.Put(XMLTree());
      } catch (...) {
        // The end marker could not be queued, whatever the reason: an aborted pipe ends
        // the sender's wait instead (its remaining entries are freed with the abort).
        self->mReplyPipe.Abort();
      }
      self->mSenderDone.Wait();
    }
  } endSteps{this};

  mIndexer->AddKestrunCommandReceiver(this);
  ConnectionLine(*mIndexer, *this,
                 "command receiver thread 0x%016" PRIxPTR " started (%d threads)\n", Address(this),
                 int(mIndexer->CountKestrunCommandReceivers()));

  // One header line and the document it announces.
  auto readOne = [this] {
    if (!WaitForReplyRoom()) return;
    std::string line;
    try {
      // Between messages the connection may idle (until a login, only as long as the
      // listener's deadline lets it); a message that has begun must come whole.
      mConnection->WaitForInput(0);
      mConnection->ReadLine(line, mMessageTimeout, kLineMaxLength);
    } catch (...) {
      // Every failure of the read is converted, then sorted: the connection's own end
      // quietly, anything else as ours.
      const HierarchicalException failure = CurrentHierarchicalException();
      // A closed or failed connection (a line over the limit included) ends quietly.
      if (failure.GetLevelCount() == 0 || failure.First().classCode != kNetC) {
        QueueFailure(*mIndexer, failure);
      } else {
        LogTimeOut(*mIndexer, *this, mMessageTimeout, failure);
      }
      mEnd = true;
      return;
    }
    if (!X::IsXMLStreamHeaderLine(line)) {
      mEnd = true;  // a client that leaves says something else than a header line
      return;
    }

    XMLTree root;
    try {
      root.reset(X::ReceiveXMLFromConnection(
          mConnection, kReceiveSeconds, line, mCompressor.get(),
          IsLoggedIn() || IsAdministrator() ? X::kMaxDocumentLength : kNotLoggedInDocumentLength));
    } catch (...) {
      // Every failure of the receive is converted, then sorted by what the peer did.
      const HierarchicalException failure = CurrentHierarchicalException();
      if (X::IsEndOfConnection(failure)) {
        LogTimeOut(*mIndexer, *this, mMessageTimeout, failure);
        mEnd = true;
      } else if (IsOutOfStep(failure)) {
        LogPeerFailure(*mIndexer, *this, "refused a message and closes the connection", failure);
        mEnd = true;
      } else if (IsBadDocument(failure)) {
        LogPeerFailure(*mIndexer, *this, "ignored a document", failure);
      } else {
        QueueFailure(*mIndexer, failure);
      }
      return;
    }
    if (!root) return;
    // On an index that asks for no login, asking it something is what a login is
    // elsewhere: the connection may stay idle from then on.
    if (!IsProven() && mIndexer->mAsksNoLogin.load() && X::GetElementName(root.get()) == Q::query) {
      Admit();
    }
    try {
      ProcessXMLCommand(root.get());
    } catch (...) {
      // Whatever a document's handling throws is ours and queued; the connection goes on
      // with the next document. Requests of the document that were posted before the
      // failure stay posted.
      QueueFailure(*mIndexer, CurrentHierarchicalException());
    }
  };

  mEnd = false;
  try {
    while (!mEnd) readOne();
  } catch (...) {
    // The top of the thread's loop: whatever escapes it, the end steps below must run.
    // readOne handles every failure of the connection; what escapes it is our own.
    try {
      QueueFailure(*mIndexer, CurrentHierarchicalException());
    } catch (...) {
      // Not even the conversion could be made (no memory): the end steps still run.
    }
  }
  endSteps.Run();
  ConnectionLine(*mIndexer, *this,
                 "command receiver thread 0x%016" PRIxPTR " stopped (%d threads still running)\n",
                 Address(this), int(mIndexer->CountKestrunCommandReceivers()));
  return 0;
}

// ---- One received document --------------------------------------------------------------

void KestrunCommandReceiver::ProcessXMLCommand(mxml_node_t* root) {
  // The receiver's own replies: its sender exists for as long as this thread reads, so
  // they need no listing check.
  // They count toward the bound on replies like any other, so a document full of
  // requests answered at once waits for room as well. False: the connection was closed
  // meanwhile, and the rest of the document is dropped.
  auto putReply = [this](XMLTree reply) {
    if (!WaitForReplyRoom()) return false;
    mReplyPipe.Put(std::move(reply));
    return true;
  };

  const std::string_view name = X::GetElementName(root);

  if (name == Q::enableCompression) {
    std::string method;
    if (!X::GetString(root, Q::compressionMethod, method)) return;
    CompressionMethod chosen = CompressionMethod::None;
    if (method == Q::methodBzip2) {
      chosen = CompressionMethod::Bzip2;
    } else if (method == Q::methodZstd) {
      chosen = CompressionMethod::Zstd;
    } else if (method == Q::methodLzma2) {
      chosen = CompressionMethod::Lzma2;
    } else {
      return;  // unknown, also in another letter case: the method stays
    }
    if (!mCompressor) mCompressor = std::make_unique<CDataCompressor>();
    mCompressionMethod.store(uint32_t(chosen));

  } else if (name == Q::startTLS) {
    // The server settings are the indexer thread's; it publishes their TLS material.
    const Indexer::TLSMaterial material = mIndexer->GetTLSMaterial();
    bool available = material.available;
    const std::string& certificate = material.certificate;
    const std::string& key = material.privateKey;
    const std::string& passphrase = material.passphrase;

    // While the sender's mutex is held the sender writes nothing: the answer goes out
    // whole, and the TLS handshake follows it with no reply in between.
    StMutexLocker writing(&mSenderMutex);
    if (available) {
      try {
        mConnection->UseCertificateAndPrivateKeyData(certificate.c_str(), key.c_str(),
                                                     passphrase.c_str(), nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
      } catch (...) {
        // Whatever the loading failed on, our own material does not load: the client is
        // told that TLS is not available rather than left waiting for a handshake that
        // cannot come.
        QueueFailure(*mIndexer, CurrentHierarchicalException());
        available = false;
      }
    }
    XMLTree answer(X::AddBool(nullptr, Q::startingTLS, available));
    try {
      mxml_node_t* sent = answer.get();
      X::SendXMLToConnection(mConnection, kSendSeconds, CompressionMethod(GetCompressionMethod()),
                             mCompressor.get(), false, sent, nullptr);
    } catch (...) {
      // Every failure is converted: a broken connection ends the session quietly, anything
      // else goes on to the caller.
      const HierarchicalException failure = CurrentHierarchicalException();
      if (!X::IsEndOfConnection(failure)) throw;
      mEnd = true;
      return;
    }
    if (!available) return;
    try {
      mConnection->StartTLS(false, 256, 0);
    } catch (...) {
      // Every failure is converted: a broken handshake ends the session, anything else
      // goes on to the caller.
      const HierarchicalException failure = CurrentHierarchicalException();
      if (!X::IsEndOfConnection(failure)) throw;
      // The client did not complete the handshake: the connection cannot go on in either
      // form.
      LogPeerFailure(*mIndexer, *this, "could not start TLS and closes the connection", failure);
      mConnection->Close();
      mEnd = true;
    }

  } else if (name == Q::enableBinaryDates) {
    mBinaryDates.store(true);

  } else if (name == Q::query) {
    for (mxml_node_t* child = X::GetFirstChildElement(root); child;) {
      mxml_node_t* next = X::GetNextSiblingElement(child);
      const std::string_view request = X::GetElementName(child);
      if (request == Q::abortSearch) {
        int32_t tag = 0;
        X::GetConditionalInt(child, Q::abortSearchTag, tag);
        // Only this connection's own search can be stopped: the tag goes first, so that a
        // search that sees the flag also sees the tag it came with.
        mSearchControl->abortTag.store(tag);
        mSearchControl->abortRequested.store(true);
      } else if (request == Q::getSearchProgress) {
        int32_t tag = 0;
        X::GetConditionalInt(child, Q::tag, tag);
        int32_t action = 0;
        float value = 0.0f;
        CurrentSearchProgress(*mIndexer, action, value);
        XMLTree reply(X::AddElement(nullptr, Q::queryResult));
        mxml_node_t* progress = X::AddElement(reply.get(), Q::searchProgress);
        X::AddInt(progress, Q::tag, tag);
        X::AddInt(progress, Q::searchProgressAction, action);
        X::AddFloat(progress, Q::searchProgressValue, value);
        if (!putReply(std::move(reply))) return;
      } else if (!Post(*mIndexer, IndexerAction::kActionQuery, 1, this,
                       XMLTree(X::DetachElement(child)))) {
        return;
      }
      child = next;
    }

  } else if (name == Q::admin) {
    for (mxml_node_t* child = X::GetFirstChildElement(root); child;) {
      mxml_node_t* next = X::GetNextSiblingElement(child);
      const std::string_view command = X::GetElementName(child);
      int32_t tag = 0;
      const bool tagged = X::GetInt(child, Q::tag, tag);
      // "KestrunAdminResult" > "Result" {"Tag" when the command had one, "Success", then
      // the snapshot when one is given (the reply takes it)}.
      auto answer = [&](bool success, XMLTree snapshot) {
        XMLTree reply(X::AddElement(nullptr, Q::adminResult));
        mxml_node_t* result = X::AddElement(reply.get(), Q::result);
        if (tagged) X::AddInt(result, Q::tag, tag);
        X::AddBool(result, Q::success, success);
        if (snapshot) X::AdoptElement(result, snapshot.release());
        return putReply(std::move(reply));
      };
      auto post = [&] {
        return Post(*mIndexer, IndexerAction::kActionAdminCommand, 0, this,
                    XMLTree(X::DetachElement(child)));
      };
      bool goOn = true;
      if (!IsAdministrator()) {
        goOn = answer(false, XMLTree());
      } else if (command == Q::getIndexStatus) {
        // The indexer thread refreshes the snapshot for the next request, without a reply.
        goOn = answer(true, XMLTree(mIndexer->CopyStatusNode())) && post();
      } else if (command == Q::getSettings) {
        goOn = answer(true, XMLTree(mIndexer->CopySettingsNode(IsSecureOrLocal())));
      } else if (command == Q::setSettings) {
        // A GetSettings answered before the indexer thread has applied them already shows
        // the new settings.
        mIndexer->ReplaceSettingsNodeByCopy(child);
        goOn = post();
      } else {
        goOn = post();
      }
      if (!goOn) return;
      child = next;
    }
  }
  // Any other root, or none: no reply, and the connection goes on.
}

// ---- The indexer's list of query connections ------------------------------------------

void Indexer::AddKestrunCommandReceiver(KestrunCommandReceiver* receiver) {
  StMutexLocker locker(&mQueryConnectionsMutex);
  mQueryConnections.push_back(receiver);
}

void Indexer::RemoveKestrunCommandReceiver(KestrunCommandReceiver* receiver) {
  StMutexLocker locker(&mQueryConnectionsMutex);
  mQueryConnections.remove(receiver);
  // Called on the receiver's thread: the status, the crawl queue and the settings that
  // QuitAfterUpdateOnLaunch reads are the indexer thread's, so the evaluation goes to that
  // thread. Only an indexer launched to update, with its last connection gone, asks.
  if (mUpdateOnLaunch && mQueryConnections.empty()) {
    Post(*this, IndexerAction::kQueryConnectionsClosed, 0, nullptr, XMLTree());
  }
}

int32_t Indexer::CountKestrunCommandReceivers() {
  StMutexLocker locker(&mQueryConnectionsMutex);
  return int32_t(mQueryConnections.size());
}

void Indexer::QuitAfterUpdateOnLaunch() {
  if (!mUpdateOnLaunch) return;
  StMutexLocker locker(&mQueryConnectionsMutex);
  if (!mQueryConnections.empty()) return;
  if (mStatus != 100 || !mCrawlerQueue.empty()) return;
  const StarterSettings::Source* source = mServerSettings.SearchSourceWithID(mSourceID);
  if (!source || source->RunInBackground) return;
  mQuit = true;
}

// ---- Replies from the indexer thread ----------------------------------------------------

void Indexer::SendReply(KestrunCommandReceiver* receiver, XMLTree reply, uint64_t serial) {
  if (!reply || !receiver) return;
  StMutexLocker listenerSlot(&mQueryListenerMutex);
  if (!mQueryListener) return;
  StMutexLocker list(nullptr);
  // While the list mutex is held the receiver cannot leave the list, and it frees its pipe
  // only after it has left: the put reaches a live pipe or none. A reply that reaches none
  // is freed on the way out.
  if (mQueryListener->LockAndCheckConnectionThread(list, receiver) &&
      KestrunCommandReceiver::IsConnection(receiver, serial)) {
    try {
      receiver->GetResultPipe()->Put(std::move(reply));
    } catch (...) {
      // Whatever the put failed on (the pipe of a connection on its way out is aborted, no
      // memory for the reply's text), the reply is lost as one for an ended connection is:
      // a client that leaves is no failure of the indexer's.
    }
  }
}

void Indexer::PublishTLSMaterial() {
  mAsksNoLogin.store(LoginType() == Q::loginTypeNone);
  TLSMaterial material;
  material.available = mServerSettings.TLSAvailable;
  if (material.available) {
    material.certificate = mServerSettings.TLSCertificateData;
    material.privateKey = mServerSettings.TLSPrivateKeyData;
    material.passphrase = mServerSettings.TLSPrivateKeyPassphrase;
  }
  StMutexLocker locker(&mTLSMaterialMutex);
  mTLSMaterial = std::move(material);
}

Indexer::TLSMaterial Indexer::GetTLSMaterial() {
  StMutexLocker locker(&mTLSMaterialMutex);
  return mTLSMaterial;
}
