#include "foundation/ConnectionListener.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/HierarchicalException.h"
#include "base/Text.h"
#include "net/NetErrors.h"
#include "runtime/CDateTime.h"
#include "runtime/CPreferences.h"
#include "threads/CSemaphore.h"

namespace {

namespace N = net_error;

// Room for a burst of peers arriving together: with a handful only, the kernel drops the
// surplus handshakes and those clients stall for seconds in TCP's retransmission back-off.
constexpr int kBacklog = 128;
// The port of a closed listening socket may stay taken for a moment (another process can
// also grab it); the rebind keeps trying for this long.
constexpr int64_t kRebindRetryMicroseconds = 15'000'000;
constexpr double kRebindRetryPauseSeconds = 0.05;
constexpr double kRebindPollSeconds = 0.1;
// Accept out of descriptors or memory: the pause before the next try, and the quiet time
// after which a shortage counts as a new episode (and is logged again).
constexpr double kShortagePauseSeconds = 0.1;
constexpr int64_t kShortageEpisodeGapMicroseconds = 60'000'000;
constexpr char kPreferencesDomain[] = "com.velmordev.KestrunPro";
constexpr char kUnauthenticatedTimeoutKey[] = "UnauthenticatedTimeout";
constexpr char kPeerConnectionShareKey[] = "PeerConnectionShare";

bool IsShortage(const HierarchicalException& failure) {
  if (!failure.FirstIs(N::kClass, N::kIOError)) return false;
  const int error = failure.First().error;
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Peer-provided text in a log line must not be able to start a line of its own.
std::string Printable(const std::string& text) { return KsLogSafe(text, {.replacement = '?'}); }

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
  std::map<std::string, int> runningByHost;  // the same, per peer host
  std::vector<CSSLConnection*> awaiting;     // connections whose greeting is still read
  bool cutShort = false;                     // Abort: no new greetings, close the awaited ones

  HandshakeTracker() { ended.SetExternalMutex(&mutex); }
};

class ConnectionListener::HandshakeThread : public CThread {
 public:
  HandshakeThread(ConnectionListener* listener, std::shared_ptr<HandshakeTracker> tracker,
                  CSSLConnection* connection, std::string host)
      : CThread(nullptr, nullptr, nullptr),
        mListener(listener),
        mTracker(std::move(tracker)),
        mConnection(connection),
        mHost(std::move(host)) {}

  // The greeting of a connection of host is no longer awaited (under the tracker's mutex).
  static void CountEnd(HandshakeTracker& tracker, const std::string& host) {
    --tracker.running;
    auto found = tracker.runningByHost.find(host);
    if (found != tracker.runningByHost.end() && --found->second <= 0) {
      tracker.runningByHost.erase(found);
    }
    tracker.ended.Post();
  }

 protected:
  int Run() override {
    // Reports the end even when the greeting step fails unexpectedly: the listener's
    // teardown waits for this count.
    struct Done {
      HandshakeTracker& tracker;
      const std::string& host;
      ~Done() {
        StMutexLocker locker(&tracker.mutex);
        CountEnd(tracker, host);
      }
    } done{*mTracker, mHost};
    mListener->GreetAndHandOver(mConnection, mHost);
    return 0;
  }

 private:
  ConnectionListener* mListener;  // valid until Done has run: the listener waits for it
  std::shared_ptr<HandshakeTracker> mTracker;
  CSSLConnection* mConnection;  // handed on by GreetAndHandOver, never freed here
  std::string mHost;
};

void ConnectionListener::Initialise(ExceptionQueue* exceptionPipe, int32_t firstPort,
                                    int32_t lastPort, bool acceptRemote, bool stopAfterFirst,
                                    const char* greeting, const char* answer, int16_t major,
                                    int16_t minor) {
  // A port from the settings or the command line is a plain number: one outside the
  // range of ports would otherwise be cut to 16 bits and bind some other port.
  if (firstPort < 0 || lastPort > 65535 || firstPort > lastPort) {
    throw HierarchicalException(N::kClass, N::kWrongUse, N::kListen, 0,
                                "the port range " + std::to_string(firstPort) + "-" +
                                    std::to_string(lastPort) +
                                    " is not a range of ports from 0 to 65535");
  }
  ReadPreferences();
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
  mCurrentPort = listening->Listen(acceptRemote, uint16_t(firstPort), uint16_t(lastPort), kBacklog);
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

void ConnectionListener::ReadPreferences() {
  try {
    CPreferences preferences(kPreferencesDomain);
    preferences.AddKestrunSharedPrefsSuite();
    int64_t value = 0;
    if (preferences.GetInt(kUnauthenticatedTimeoutKey, value) && value > 0) {
      mUnauthenticatedTimeout = int(std::min<int64_t>(value, kLongestUnauthenticatedTimeout));
    }
    if (preferences.GetInt(kPeerConnectionShareKey, value) && value > 0) {
      mPeerConnectionShare = int(std::min<int64_t>(value, kMaxConnections));
    }
  } catch (const HierarchicalException&) {
    // An unreadable preferences file leaves the defaults, as missing keys do.
  }
}

bool ConnectionListener::Logging() const { return mLog != nullptr && (mLog->GetCategory() & 1u); }

void ConnectionListener::PeerLine(const char* format, ...) {
  if (mLog == nullptr) return;
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  mLog->PeerTimedLog("%s", line);
}

int ConnectionListener::PeerShareOf(int cap) const {
  return std::max(1, cap / mPeerConnectionShare);
}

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
    // A peer that stays silent, closes or sends too much is a bad handshake, and so is any
    // other failure of the read: the caller logs it as such and closes the connection.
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
          e.FirstIs(N::kClass, N::kNoFreePort) && e.First().when == N::kNoFreePortWhen;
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
                 unsigned(mCurrentPort.load()), char(code >> 24), char(code >> 16), char(code >> 8),
                 char(code), int(level.what), int(level.when), int(level.error));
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
          // Not again for each try while short of descriptors.
          if (Logging() && !mShortage) {
            PeerLine("waiting connection on port %u...\n", unsigned(mCurrentPort.load()));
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
    // Every way the wait for a peer can end is sorted out here (a rebind, a shortage, the
    // end of the listener), whatever was thrown, so that the listener goes on or stops
    // knowingly.
    const HierarchicalException failure = CurrentHierarchicalException();
    bool rebinding = false;
    {
      StMutexLocker locker(&mListenerMutex);
      mWaitingInAccept = false;
      rebinding = mRebindRequested;
    }
    if (rebinding) {
      LogAcceptFailure(failure);
      // The other side waits for the acknowledgement whatever ended the Accept.
      AwaitRebindByOtherThread();
      const bool expected =
          failure.FirstIs(N::kClass, N::kClosed) &&
          (failure.First().when == N::kAccept || failure.First().when == N::kAcceptClosed);
      if (expected) return;
    }
    if (IsShortage(failure)) {
      // The peer stays queued; taking it must wait until descriptors or memory are free
      // again, and a listener that stopped here would leave a daemon that looks alive
      // but serves nobody.
      PauseForShortage(failure);
      return;
    }
    if (!rebinding) LogAcceptFailure(failure);
    if (failure.GetLevelCount() > 0 && failure.First().classCode == N::kClass) {
      if (!mAborted && mLog != nullptr) {
        // Written whatever the category: nobody can reach the program from now on.
        mLog->TimedLog("...listener on port %u stops: %s\n", unsigned(mCurrentPort.load()),
                       failure.what());
      }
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
  mShortage = false;
  if (connection != nullptr) HandleAccepted(connection);
}

void ConnectionListener::PauseForShortage(const HierarchicalException& failure) {
  const int64_t now = CDateTime::MonotonicMicroseconds();
  if ((mLastShortage == 0 || now - mLastShortage >= kShortageEpisodeGapMicroseconds) &&
      mLog != nullptr) {
    mLog->TimedLog("...cannot accept on port %u: %s; trying again every 0.1 s\n",
                   unsigned(mCurrentPort.load()), std::strerror(failure.First().error));
  }
  mLastShortage = now;
  mShortage = true;
  CThread::Sleep(kShortagePauseSeconds);
}

void ConnectionListener::HandleAccepted(CSSLConnection* accepted) {
  std::unique_ptr<CSSLConnection> connection(accepted);
  try {
    std::string host;
    uint16_t peerPort = 0;
    connection->GetPeerAddress(host, peerPort);
    if (!mAcceptRemote && !CSSLConnection::IsLocalAddress(host)) {
      // Written whatever the category: an administrator must see who was turned away.
      PeerLine("refusing remote connection from %s\n", Printable(host).c_str());
      CloseAndDelete(connection.release());
      return;
    }
    if (mStop) {
      CloseAndDelete(connection.release());
      return;
    }
    // The time to log in runs from here, the greeting included.
    connection->SetDeadline(mUnauthenticatedTimeout);
    if (Logging()) {
      PeerLine("...client talking from host %s port %u...\n", Printable(host).c_str(),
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
    // Whatever went wrong with this peer costs only this peer: the listener serves the next.
    if (Logging()) PeerLine("...error on port %u\n", unsigned(mCurrentPort.load()));
    CloseAndDelete(connection.release());
  }
}

void ConnectionListener::StartHandshake(CSSLConnection* connection, const std::string& host,
                                        uint16_t port) {
  bool refused = false;
  bool overloaded = false;
  bool hostOverloaded = false;
  const int hostCap = PeerShareOf(kMaxPendingHandshakes);
  {
    StMutexLocker locker(&mHandshakes->mutex);
    if (mHandshakes->cutShort) {
      refused = true;
    } else if (mHandshakes->running >= kMaxPendingHandshakes) {
      overloaded = true;
    } else if (mHandshakes->runningByHost[host] >= hostCap) {
      hostOverloaded = true;
    } else {
      ++mHandshakes->running;
      ++mHandshakes->runningByHost[host];
      mHandshakes->awaiting.push_back(connection);
    }
    if (mHandshakes->runningByHost[host] == 0) mHandshakes->runningByHost.erase(host);
  }
  if (refused || overloaded || hostOverloaded) {
    if (overloaded) {
      PeerLine("...too many pending handshakes, closing connection from host %s port %u\n",
               Printable(host).c_str(), unsigned(port));
    } else if (hostOverloaded) {
      PeerLine(
          "...too many pending handshakes from host %s (%d), closing connection from port "
          "%u\n",
          Printable(host).c_str(), hostCap, unsigned(port));
    }
    CloseAndDelete(connection);
    return;
  }
  try {
    CThread::Launch(std::make_unique<HandshakeThread>(this, mHandshakes, connection, host));
  } catch (...) {
    // The thread never started and is gone; it does not own the connection.
    {
      StMutexLocker locker(&mHandshakes->mutex);
      auto& awaiting = mHandshakes->awaiting;
      awaiting.erase(std::remove(awaiting.begin(), awaiting.end(), connection), awaiting.end());
      HandshakeThread::CountEnd(*mHandshakes, host);
    }
    if (Logging()) PeerLine("...error on port %u\n", unsigned(mCurrentPort.load()));
    CloseAndDelete(connection);
  }
}

bool ConnectionListener::ReserveConnection(const std::string& host) {
  StMutexLocker locker(mListMutex);
  // Threads that have left the list have ended; their peers no longer count.
  for (auto entry = mConnectionHosts.begin(); entry != mConnectionHosts.end();) {
    if (std::find(mThreadList->begin(), mThreadList->end(), entry->first) == mThreadList->end()) {
      entry = mConnectionHosts.erase(entry);
    } else {
      ++entry;
    }
  }
  // A connection thread lists itself while it is built, before its hand-over ends: the
  // list's size would count it a second time, next to its reservation, and turn away a
  // peer while there is room. Each live connection is either recorded in mConnectionHosts
  // (the entries left are all listed) or still reserved, never both.
  if (mConnectionHosts.size() + size_t(mReserved) >= size_t(kMaxConnections)) {
    PeerLine("...too many connections (%d), closing the new one\n", kMaxConnections);
    return false;
  }
  const int hostCap = PeerShareOf(kMaxConnections);
  int fromHost = mReservedByHost[host];
  for (const auto& entry : mConnectionHosts) fromHost += entry.second == host ? 1 : 0;
  if (fromHost >= hostCap) {
    if (mReservedByHost[host] == 0) mReservedByHost.erase(host);
    PeerLine("...too many connections from host %s (%d), closing the new one\n",
             Printable(host).c_str(), hostCap);
    return false;
  }
  ++mReserved;
  ++mReservedByHost[host];
  return true;
}

void ConnectionListener::EndReservation(const std::string& host, CThread* thread) {
  StMutexLocker locker(mListMutex);
  --mReserved;
  auto found = mReservedByHost.find(host);
  if (found != mReservedByHost.end() && --found->second <= 0) mReservedByHost.erase(found);
  if (thread != nullptr) mConnectionHosts[thread] = host;
}

void ConnectionListener::GreetAndHandOver(CSSLConnection* accepted, const std::string& host) {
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
    if (Logging()) PeerLine("...error on port %u\n", unsigned(mCurrentPort.load()));
    return;
  }
  if (!greeted) {
    if (Logging()) PeerLine("...bad handshake\n");
    return;
  }
  // Each connection costs a thread and a descriptor for as long as its peer likes; past
  // the limits a new one is turned away so that the others stay served, and no one peer
  // can take all the room.
  if (!ReserveConnection(host)) return;
  if (Logging()) PeerLine("...client connected\n");
  CThread* thread = nullptr;
  try {
    thread = ProcessConnection(mThreadList, mListMutex, accepted);
  } catch (...) {
    // Any failure of an overriding ProcessConnection: the place it reserved is given back
    // and the accept loop goes on serving the others.
    EndReservation(host, nullptr);
    if (Logging()) PeerLine("...error on port %u\n", unsigned(mCurrentPort.load()));
    return;  // closed and freed here, as the failed build did not take it
  }
  connection.release();  // the connection thread's from now on
  EndReservation(host, thread);
  if (thread == nullptr) return;
  // Not CThread::Launch: the thread is listed already, and must leave the list before it
  // is freed, or another thread could hand a reply to it in between.
  try {
    thread->Start();
  } catch (...) {
    // The thread never ran, so it is still ours: take it out of the list that it joined
    // (nobody may hand a reply to it), stop its peer and free it with its connection.
    {
      StMutexLocker locker(mListMutex);
      mThreadList->erase(std::remove(mThreadList->begin(), mThreadList->end(), thread),
                         mThreadList->end());
      mConnectionHosts.erase(thread);
    }
    accepted->Close();
    delete thread;
    if (Logging()) PeerLine("...error on port %u\n", unsigned(mCurrentPort.load()));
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
    // The top of the listener thread: every failure goes to the owner's exception queue.
    std::unique_ptr<HierarchicalException> given = GiveUpWithLevel(KsClassCode("CLis"));
    const std::string text = given->what();  // the put takes the failure, even when it fails
    std::string why = "the listener has no exception queue";
    bool delivered = false;
    if (mExceptionPipe != nullptr) {
      try {
        mExceptionPipe->Put(std::move(given));
        delivered = true;
      } catch (...) {
        // Whatever the put failed with (the queue was aborted at shutdown), the thread must
        // still close its port and end: the failure is logged below instead.
        why = CurrentHierarchicalException().what();
      }
    }
    if (!delivered && mLog != nullptr) {
      mLog->TimedLog("listener failure not delivered: %s (%s)\n", text.c_str(), why.c_str());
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
