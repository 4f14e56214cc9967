#include "foundation/ConnectionListener.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/HierarchicalException.h"
#include "runtime/CDateTime.h"
#include "threads/CSemaphore.h"

namespace {

constexpr uint32_t kNetC = KsClassCode("NetC");
constexpr int32_t kNetNoFreePort = 5;
constexpr int32_t kNetClosed = 7;
constexpr int32_t kWhenNoFreePort = 3;
constexpr int32_t kWhenAcceptEnded = 3;
constexpr int32_t kWhenAcceptOnClosed = 7;
// Room for a burst of peers arriving together: with a handful only, the kernel drops the
// surplus handshakes and those clients stall for seconds in TCP's retransmission back-off.
constexpr int kBacklog = 128;
// The port of a closed listening socket may stay taken for a moment (another process can
// also grab it); the rebind keeps trying for this long.
constexpr int64_t kRebindRetryMicroseconds = 15'000'000;
constexpr double kRebindRetryPauseSeconds = 0.05;
constexpr double kRebindPollSeconds = 0.1;

// Peer-provided text in a log line must not be able to start a line of its own.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

void CloseAndDelete(CSSLConnection* connection) {
  if (connection == nullptr) return;
  connection->Close();
  delete connection;
}

struct ConnectionCloser {
  void operator()(CSSLConnection* connection) const { CloseAndDelete(connection); }
};

}  // namespace

// Shared by the listener and its greeting threads, so that a greeting thread that has just
// reported its end never touches memory that the listener may already have freed.
struct ConnectionListener::HandshakeTracker {
  CMutex mutex;
  CSemaphore ended;  // bound to mutex; posted each time a greeting thread is done
  int running = 0;   // greeting threads started and not yet done
  std::vector<CSSLConnection*> awaiting;  // connections whose greeting is still read
  bool cutShort = false;                  // Abort: no new greetings, close the awaited ones

  HandshakeTracker() { ended.SetExternalMutex(&mutex); }
};

class ConnectionListener::HandshakeThread : public CThread {
 public:
  HandshakeThread(ConnectionListener* listener, std::shared_ptr<HandshakeTracker> tracker,
                  CSSLConnection* connection)
      : CThread(nullptr, nullptr, nullptr),
        mListener(listener),
        mTracker(std::move(tracker)),
        mConnection(connection) {}

 protected:
  int Run() override {
    // Reports the end even when the greeting step fails unexpectedly: the listener's
    // teardown waits for this count.
    struct Done {
      HandshakeTracker& tracker;
      ~Done() {
        StMutexLocker locker(&tracker.mutex);
        --tracker.running;
        tracker.ended.Post();
      }
    } done{*mTracker};
    mListener->GreetAndHandOver(mConnection);
    return 0;
  }

 private:
  ConnectionListener* mListener;  // valid until Done has run: the listener waits for it
  std::shared_ptr<HandshakeTracker> mTracker;
  CSSLConnection* mConnection;  // handed on by GreetAndHandOver, never freed here
};

void ConnectionListener::Initialise(CPipe<std::exception*>* exceptionPipe, uint16_t firstPort,
                                    uint16_t lastPort, bool acceptRemote, bool stopAfterFirst,
                                    const char* greeting, const char* answer, int16_t major,
                                    int16_t minor) {
  mFirstPort = firstPort;
  mLastPort = lastPort;
  mGreeting = greeting ? greeting : "";
  mAnswer = answer ? answer : "";
  mAnswer += '\n';
  mMajor = major;
  mMinor = minor;
  mExceptionPipe = exceptionPipe;
  mAcceptRemote = acceptRemote;
  mStopAfterFirst = stopAfterFirst;
  // Built before the port is bound and handed over only once it is, so that a failed
  // bind leaves nothing behind (the destructor does not run for a failed constructor).
  auto listMutex = std::make_unique<CMutex>();
  auto threadList = std::make_unique<std::vector<CThread*>>();
  auto listening = std::make_unique<CSSLConnection>();
  mHandshakes = std::make_shared<HandshakeTracker>();
  mCurrentPort = listening->Listen(acceptRemote, firstPort, lastPort, kBacklog);
  mListMutex = listMutex.release();
  mThreadList = threadList.release();
  mListening = listening.release();
}

ConnectionListener::~ConnectionListener() {
  CloseAndDelete(mListening);
  mListening = nullptr;
  if (!mRan) {
    // No connection thread can exist without the thread having run.
    delete mThreadList;
    delete mListMutex;
    return;
  }
  // Connection threads outlive the listener and lock the list mutex to leave the list
  // and once more afterwards, as CThread disposes of them; an empty list does not show
  // that the last of them is done with it. So the pair stays for the life of the process
  // (a few dozen bytes per listener, and a process builds one or two).
  static auto* parkedGuard = new std::mutex;
  static auto* parked =
      new std::vector<std::pair<std::unique_ptr<CMutex>, std::unique_ptr<std::vector<CThread*>>>>;
  std::lock_guard<std::mutex> lock(*parkedGuard);
  parked->emplace_back(mListMutex, mThreadList);
}

bool ConnectionListener::Logging() const { return mLog != nullptr && (mLog->GetCategory() & 1u); }

uint16_t ConnectionListener::GetCurrentPort() const { return mCurrentPort.load(); }

void ConnectionListener::SetLog(CLogFile* log) { mLog = log; }

void ConnectionListener::SetStopAfterFirstConnection(bool stop) { mStopAfterFirst = stop; }

std::vector<CThread*>* ConnectionListener::GetConnectionThreadList(StMutexLocker& locker) {
  locker.ChangeMutex(mListMutex);
  return mThreadList;
}

bool ConnectionListener::LockAndCheckConnectionThread(StMutexLocker& locker, CThread* thread) {
  locker.ChangeMutex(mListMutex);
  if (thread != nullptr &&
      std::find(mThreadList->begin(), mThreadList->end(), thread) != mThreadList->end()) {
    return true;
  }
  locker.ChangeMutex(nullptr);
  return false;
}

void ConnectionListener::Abort() {
  {
    StMutexLocker locker(&mListenerMutex);
    mAborted = true;
    mStop = true;
    if (mListening != nullptr) mListening->Abort(this);
  }
  StMutexLocker locker(&mHandshakes->mutex);
  mHandshakes->cutShort = true;
  for (CSSLConnection* connection : mHandshakes->awaiting) connection->Close();
}

bool ConnectionListener::Handshake(CSSLConnection* connection) {
  std::string line;
  try {
    connection->ReadLine(line, kHandshakeTimeoutSeconds, kMaxGreetingLength);
  } catch (...) {
    // A peer that stays silent, closes or sends too much is a bad handshake; the caller
    // logs it as such and closes the connection.
    return false;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line != mGreeting) return false;
  char version[32];
  std::snprintf(version, sizeof version, "%d.%d\n", int(mMajor), int(mMinor));
  const std::string reply = mAnswer + version;
  try {
    connection->Write(reply.data(), reply.size(), kHandshakeTimeoutSeconds);
  } catch (...) {
    return false;  // the peer left before it took the answer: a bad handshake as well
  }
  return true;
}

void ConnectionListener::RebindNow(bool acceptRemote) {
  CSSLConnection* listening = nullptr;
  {
    StMutexLocker locker(&mListenerMutex);
    listening = mListening;
  }
  if (listening == nullptr) return;
  const uint16_t port = mCurrentPort.load();
  const int64_t start = CDateTime::MonotonicMicroseconds();
  for (;;) {
    try {
      mCurrentPort = listening->Listen(acceptRemote, port, port, kBacklog);
      return;
    } catch (const HierarchicalException& e) {
      const bool portStillTaken =
          e.FirstIs(kNetC, kNetNoFreePort) && e.First().when == kWhenNoFreePort;
      if (!portStillTaken ||
          CDateTime::MonotonicMicroseconds() - start >= kRebindRetryMicroseconds) {
        throw;
      }
    }
    CThread::Sleep(kRebindRetryPauseSeconds);
  }
}

void ConnectionListener::SetAcceptRemoteConnections(bool accept) {
  StMutexLocker calls(&mServiceMutex);
  if (mAcceptRemote.load() == accept) return;
  mAcceptRemote = accept;
  bool rebindHere = false;
  {
    StMutexLocker locker(&mListenerMutex);
    if (mListening != nullptr) {
      if (mWaitingInAccept) {
        mRebindRequested = true;
        mListening->Close();  // ends the pending Accept; Run acknowledges and waits
        rebindHere = true;
      } else {
        mRebindBeforeAccept = true;
      }
    }
  }
  if (rebindHere) {
    while (!mRebindAcknowledged) CThread::Sleep(kRebindPollSeconds);
    try {
      RebindNow(accept);
    } catch (...) {
      mRebindDone = true;  // Run must not wait for ever; its next Accept fails and ends it
      throw;
    }
    mRebindDone = true;
  }
  if (!mServiceType.empty()) RegisterService();
}

void ConnectionListener::SetServiceNameAndType(const char* name, const char* type,
                                               const char* domain) {
  StMutexLocker calls(&mServiceMutex);
  const std::string newName = name ? name : "";
  const std::string newType = type ? type : "";
  if (newName == mServiceName && newType == mServiceType) return;
  mService.Withdraw();
  mServiceName = newName;
  mServiceType = newType;
  mServiceDomain = domain ? domain : "";
  if (mServiceType.empty()) return;
  RegisterService();
}

void ConnectionListener::RegisterService() {
  if (mService.Register(mServiceName, mServiceType, mCurrentPort.load(), mServiceDomain,
                        mAcceptRemote.load())) {
    return;
  }
  if (mLog != nullptr) {
    mLog->TimedLog("service registration unavailable: %s\n",
                   Printable(mService.LastProblem()).c_str());
  }
}

void ConnectionListener::LogAcceptFailure(const HierarchicalException& failure) {
  if (!Logging()) return;
  HierarchicalLevel level;
  if (failure.GetLevelCount() > 0) level = failure.First();
  const uint32_t code = level.classCode;
  mLog->TimedLog("...error while waiting connection on port %u: %c%c%c%c %d in %d (%d)\n",
                 unsigned(mCurrentPort.load()), char(code >> 24), char(code >> 16),
                 char(code >> 8), char(code), int(level.what), int(level.when),
                 int(level.error));
}

void ConnectionListener::AwaitRebindByOtherThread() {
  mRebindAcknowledged = true;
  while (!mRebindDone) CThread::Sleep(kRebindPollSeconds);
  StMutexLocker locker(&mListenerMutex);
  mRebindRequested = false;
  mRebindAcknowledged = false;
  mRebindDone = false;
}

void ConnectionListener::AcceptOne() {
  CSSLConnection* connection = nullptr;
  try {
    CSSLConnection* listening = nullptr;
    for (;;) {
      {
        // Decided under the mutex that SetAcceptRemoteConnections and Abort take: a
        // change of scope is either carried out here or finds Run waiting in Accept, and
        // an Abort that came during a rebind (which reopens the socket) is not lost. The
        // line is written in the same step, so whoever has read it finds Run waiting.
        StMutexLocker locker(&mListenerMutex);
        if (mAborted || mListening == nullptr) {
          mStop = true;
          return;
        }
        listening = mListening;
        if (!mRebindBeforeAccept) {
          mWaitingInAccept = true;
          if (Logging()) {
            mLog->TimedLog("waiting connection on port %u...\n", unsigned(mCurrentPort.load()));
          }
          break;
        }
        mRebindBeforeAccept = false;
      }
      listening->Close();  // nothing waits on it, so the socket is released at once
      RebindNow(mAcceptRemote.load());
    }
    connection = listening->Accept();
  } catch (...) {
    const HierarchicalException failure = CurrentHierarchicalException();
    bool rebinding = false;
    {
      StMutexLocker locker(&mListenerMutex);
      mWaitingInAccept = false;
      rebinding = mRebindRequested;
    }
    LogAcceptFailure(failure);
    if (rebinding) {
      // The other side waits for the acknowledgement whatever ended the Accept.
      AwaitRebindByOtherThread();
      const bool expected = failure.FirstIs(kNetC, kNetClosed) &&
                            (failure.First().when == kWhenAcceptEnded ||
                             failure.First().when == kWhenAcceptOnClosed);
      if (expected) return;
    }
    if (failure.GetLevelCount() > 0 && failure.First().classCode == kNetC) {
      mStop = true;
    } else if (Logging()) {
      mLog->TimedLog("...error on port %u\n", unsigned(mCurrentPort.load()));
    }
    return;
  }
  bool rebinding = false;
  {
    StMutexLocker locker(&mListenerMutex);
    mWaitingInAccept = false;
    rebinding = mRebindRequested;
  }
  // A rebind asked for just as a peer arrived: the peer was accepted before the socket
  // closed, so it is served; the other side still waits for the acknowledgement.
  if (rebinding) AwaitRebindByOtherThread();
  if (connection != nullptr) HandleAccepted(connection);
}

void ConnectionListener::HandleAccepted(CSSLConnection* accepted) {
  std::unique_ptr<CSSLConnection> connection(accepted);
  try {
    std::string host;
    uint16_t peerPort = 0;
    connection->GetPeerAddress(host, peerPort);
    if (!mAcceptRemote && !CSSLConnection::IsLocalAddress(host)) {
      // Written whatever the category: an administrator must see who was turned away.
      if (mLog != nullptr) {
        mLog->TimedLog("refusing remote connection from %s\n", Printable(host).c_str());
      }
      CloseAndDelete(connection.release());
      return;
    }
    if (mStop) {
      CloseAndDelete(connection.release());
      return;
    }
    if (Logging()) {
      mLog->TimedLog("...client talking from host %s port %u...\n", Printable(host).c_str(),
                     unsigned(peerPort));
    }
    if (mStopAfterFirst) {
      mStop = true;
      StMutexLocker locker(&mListenerMutex);
      CloseAndDelete(mListening);
      mListening = nullptr;
    }
    StartHandshake(connection.release(), host, peerPort);
  } catch (...) {
    if (Logging()) mLog->TimedLog("...error on port %u\n", unsigned(mCurrentPort.load()));
    CloseAndDelete(connection.release());
  }
}

void ConnectionListener::StartHandshake(CSSLConnection* connection, const std::string& host,
                                        uint16_t port) {
  bool refused = false;
  bool overloaded = false;
  {
    StMutexLocker locker(&mHandshakes->mutex);
    if (mHandshakes->cutShort) {
      refused = true;
    } else if (mHandshakes->running >= kMaxPendingHandshakes) {
      overloaded = true;
    } else {
      ++mHandshakes->running;
      mHandshakes->awaiting.push_back(connection);
    }
  }
  if (refused || overloaded) {
    if (overloaded && mLog != nullptr) {
      mLog->TimedLog("...too many pending handshakes, closing connection from host %s port %u\n",
                     Printable(host).c_str(), unsigned(port));
    }
    CloseAndDelete(connection);
    return;
  }
  HandshakeThread* thread = nullptr;
  try {
    thread = new HandshakeThread(this, mHandshakes, connection);
    thread->Start();
  } catch (...) {
    const HierarchicalException failure = CurrentHierarchicalException();
    delete thread;  // never started, so still ours; it does not own the connection
    {
      StMutexLocker locker(&mHandshakes->mutex);
      auto& awaiting = mHandshakes->awaiting;
      awaiting.erase(std::remove(awaiting.begin(), awaiting.end(), connection), awaiting.end());
      --mHandshakes->running;
      mHandshakes->ended.Post();
    }
    if (Logging()) mLog->TimedLog("...error on port %u\n", unsigned(mCurrentPort.load()));
    CloseAndDelete(connection);
  }
}

void ConnectionListener::GreetAndHandOver(CSSLConnection* accepted) {
  std::unique_ptr<CSSLConnection, ConnectionCloser> connection(accepted);
  bool greeted = false;
  bool failed = false;
  try {
    greeted = Handshake(connection.get());
  } catch (...) {
    failed = true;  // an overriding Handshake that throws: logged below
  }
  {
    // From here on Abort no longer closes it: it is freed or handed on below.
    StMutexLocker locker(&mHandshakes->mutex);
    auto& awaiting = mHandshakes->awaiting;
    awaiting.erase(std::remove(awaiting.begin(), awaiting.end(), accepted), awaiting.end());
  }
  if (failed) {
    if (Logging()) mLog->TimedLog("...error on port %u\n", unsigned(mCurrentPort.load()));
    return;
  }
  if (!greeted) {
    if (Logging()) mLog->TimedLog("...bad handshake\n");
    return;
  }
  {
    // Each connection costs a thread and a descriptor for as long as its peer likes; past
    // the limit a new one is turned away so that the others stay served.
    StMutexLocker locker(mListMutex);
    if (mThreadList->size() >= size_t(kMaxConnections)) {
      if (mLog != nullptr) {
        mLog->TimedLog("...too many connections (%d), closing the new one\n", kMaxConnections);
      }
      return;
    }
  }
  if (Logging()) mLog->TimedLog("...client connected\n");
  CThread* thread = nullptr;
  try {
    thread = ProcessConnection(mThreadList, mListMutex, accepted);
  } catch (...) {
    if (Logging()) mLog->TimedLog("...error on port %u\n", unsigned(mCurrentPort.load()));
    return;  // closed and freed here, as the failed build did not take it
  }
  connection.release();  // the connection thread's from now on
  if (thread == nullptr) return;
  try {
    thread->Start();
  } catch (...) {
    // The thread never ran, so it is still ours: take it out of the list that it joined
    // (nobody may hand a reply to it), stop its peer and free it with its connection.
    {
      StMutexLocker locker(mListMutex);
      mThreadList->erase(std::remove(mThreadList->begin(), mThreadList->end(), thread),
                         mThreadList->end());
    }
    accepted->Close();
    delete thread;
    if (Logging()) mLog->TimedLog("...error on port %u\n", unsigned(mCurrentPort.load()));
  }
}

void ConnectionListener::WaitForHandshakes() {
  StMutexLocker locker(&mHandshakes->mutex);
  while (mHandshakes->running > 0) mHandshakes->ended.Wait();
}

void ConnectionListener::CloseListening() {
  {
    StMutexLocker locker(&mListenerMutex);
    if (mListening != nullptr) mListening->Close();
  }
  StMutexLocker locker(&mListenerMutex);
  delete mListening;
  mListening = nullptr;
}

int ConnectionListener::Run() {
  mRan = true;
  mStop = false;
  try {
    while (!mStop && !mAborted) AcceptOne();
  } catch (...) {
    HierarchicalException* given = GiveUpWithLevel(KsClassCode("CLis"));
    std::string why = "the listener has no exception queue";
    if (mExceptionPipe != nullptr) {
      try {
        mExceptionPipe->Put(given);
        given = nullptr;
      } catch (...) {
        why = CurrentHierarchicalException().what();  // the queue was aborted at shutdown
      }
    }
    if (given != nullptr) {
      if (mLog != nullptr) {
        mLog->TimedLog("listener failure not delivered: %s (%s)\n", given->what(), why.c_str());
      }
      delete given;
    }
  }
  CloseListening();
  WaitForHandshakes();
  // A setter still running (it may be registering the service again) must be finished
  // before the object goes.
  StMutexLocker calls(&mServiceMutex);
  mService.Withdraw();
  return 0;
}
