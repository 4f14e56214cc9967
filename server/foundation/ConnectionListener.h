// ConnectionListener: the TCP server thread of the daemon and the indexer.
//
// It binds a port of a range when it is built, accepts peers on its own thread, refuses
// peers of other machines unless remote connections are allowed, checks the client's
// greeting line, answers with a welcome line and the protocol version, and hands each
// greeted connection to a connection thread that the subclass builds. It keeps the list
// of live connection threads under a mutex of its own, so that other threads can make sure
// a connection still exists before they hand it a reply, and it can announce itself on the
// local network (DNS-SD).
//
// Greetings are read off the accept thread, one short-lived thread per accepted peer, so
// that a silent or slow peer never holds up the others; at most kMaxPendingHandshakes
// greetings are awaited at once, and a peer beyond that is closed at once.
//
// What one peer can hold (preferences of com.velmordev.KestrunPro with the shared suite,
// read when the listener is built):
// - "PeerConnectionShare" (default 4): one peer address may hold at most
//   kMaxPendingHandshakes / share of the awaited greetings and kMaxConnections / share of
//   the live connections (at least one of each); a peer beyond that is closed at once.
// - "UnauthenticatedTimeout" (seconds, default 30): every accepted connection gets that
//   long to log in (CSSLConnection::SetDeadline, armed at accept); the connection thread
//   lifts the limit once its peer has logged in, and otherwise the connection ends when
//   it runs out. Connection threads also give each message that long once its first byte
//   has come (GetUnauthenticatedTimeout).
//
// Descriptor or memory shortage: an Accept that fails for want of descriptors or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) is retried every 0.1 s; the peer waits in the queue.
// The first failure of an episode (failures less than a minute apart) is logged.
//
// Lifecycle: built (port bound) -> SetLog, optionally SetServiceNameAndType -> Start by
// the owner -> accept loop -> stop (stop after first, a network failure of Accept, Abort,
// or a fatal failure) -> teardown -> the thread deletes the object and clears the owner's
// slot. Teardown waits for the greetings still in progress (Abort cuts them short); the
// connection threads themselves outlive the listener.
//
// Connection threads: CThreads built with no owner slot and the list mutex as their
// CThread mutex. They append themselves to the list under that mutex in their constructor,
// own their connection from then on (their destructor frees it), and take themselves out
// under the same mutex in their DeleteAndClearExternalRef override before they delete
// themselves. The list and its mutex stay valid for them even after the listener is gone
// (for the rest of the process, once the listener's thread has run).
//
// Threads: Run is the only thread that accepts. SetAcceptRemoteConnections,
// SetServiceNameAndType and Abort come from other threads, one such call at a time, made
// while the owner's slot still holds the listener (under the owner's mutex).
//
// Log lines (all timed). Lines about a peer go through CLogFile::PeerTimedLog, which
// writes a few a minute and counts the rest; all but the refusals and the overload lines
// only when bit 0 of the log's category word is set:
//   "waiting connection on port %u...\n"
//   "refusing remote connection from %s\n"
//   "...client talking from host %s port %u...\n"
//   "...too many pending handshakes, closing connection from host %s port %u\n"
//   "...too many pending handshakes from host %s (%d), closing connection from port %u\n"
//   "...bad handshake\n"
//   "...too many connections (%d), closing the new one\n"
//   "...too many connections from host %s (%d), closing the new one\n"
//   "...client connected\n"
//   "...error on port %u\n"
// Lines about the listener itself (TimedLog; the first only with bit 0):
//   "...error while waiting connection on port %u: %c%c%c%c %d in %d (%d)\n"
//   "...cannot accept on port %u: %s; trying again every 0.1 s\n"   (once per episode)
//   "...listener on port %u stops: %s\n"
//   "service registration unavailable: %s\n"
//   "listener failure not delivered: %s (%s)\n"   (no exception queue, or it was aborted)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ExceptionQueue.h"
#include "net/CNetService.h"
#include "net/CSSLConnection.h"
#include "runtime/CLogFile.h"
#include "threads/CMutex.h"
#include "threads/CThread.h"

class ConnectionListener : public CThread {
 public:
  // How many greetings may be awaited at once; a peer accepted beyond that is closed.
  static constexpr int kMaxPendingHandshakes = 64;
  // Connection threads alive at once; a greeted peer beyond that is closed.
  static constexpr int kMaxConnections = 256;
  // Seconds a peer has to send its greeting line, and to take the answer.
  static constexpr int kHandshakeTimeoutSeconds = 10;
  // Longest greeting line read.
  static constexpr int kMaxGreetingLength = 256;
  // The preferences' defaults, and the longest time-out taken from them.
  static constexpr int kDefaultUnauthenticatedTimeout = 30;
  static constexpr int kLongestUnauthenticatedTimeout = 86400;
  static constexpr int kDefaultPeerConnectionShare = 4;

  // Binds a port of [firstPort, lastPort] at once (CSSLConnection::Listen, backlog 128) or
  // throws that exception ("NetC" 5). A range that is not within 0-65535 or whose first
  // port is above its last is refused ("NetC" 10, when 1) before anything is bound; port
  // 0 alone asks for any free port. slot may be nullptr; it receives this listener.
  // A null greeting or answer is taken as empty; the answer gets a line feed appended.
  template <class Slot>
  ConnectionListener(Slot slot, CMutex* ownerMutex, ExceptionQueue* exceptionPipe,
                     int32_t firstPort, int32_t lastPort, bool acceptRemote, bool stopAfterFirst,
                     const char* greeting, const char* answer, int16_t major, int16_t minor)
      : CThread(slot, ownerMutex, nullptr) {
    Initialise(exceptionPipe, firstPort, lastPort, acceptRemote, stopAfterFirst, greeting, answer,
               major, minor);
  }
  ~ConnectionListener() override;

  // When Run waits in Accept, closes the listening socket and binds the same port again
  // with the new scope (retrying for up to 15 s while the port is still taken; a failure
  // after that is thrown, and the listener then ends). Otherwise Run rebinds before its
  // next Accept. A registered service is registered again with the new flag.
  virtual void SetAcceptRemoteConnections(bool accept);
  virtual void SetStopAfterFirstConnection(bool stop);
  virtual void SetLog(CLogFile* log);  // before Start; Run logs without testing for null
  // Withdraws the current announcement and, when type is not empty, announces the
  // listener's port under name and type; domain (null: none) is the host name that the
  // announcement gives. Nothing happens when name and type are those already set.
  virtual void SetServiceNameAndType(const char* name, const char* type, const char* domain);
  // Reads the greeting (10 s, 256 bytes at most), drops trailing blanks, compares it with
  // the greeting exactly and answers with the welcome line and "%d.%d\n" in one write.
  // Runs on a greeting thread, never on the accept thread; false closes that connection.
  virtual bool Handshake(CSSLConnection* connection);
  // Builds the connection thread (not started; it registers itself in list under
  // listMutex and owns connection from then on, whatever it returns). When it throws, the
  // listener closes and deletes the connection, so a failing build must not free it.
  virtual CThread* ProcessConnection(std::vector<CThread*>* list, CMutex* listMutex,
                                     CSSLConnection* connection) = 0;
  // Ends the accept loop and cuts short the greetings still awaited.
  virtual void Abort();
  // Locks the list mutex into locker and returns the list, valid while locker holds it.
  virtual std::vector<CThread*>* GetConnectionThreadList(StMutexLocker& locker);
  // True when thread is in the list; the list mutex then stays locked in locker. False
  // leaves locker holding nothing.
  virtual bool LockAndCheckConnectionThread(StMutexLocker& locker, CThread* thread);
  uint16_t GetCurrentPort() const;
  // The preferences as this listener read them.
  int GetUnauthenticatedTimeout() const { return mUnauthenticatedTimeout; }
  int GetPeerConnectionShare() const { return mPeerConnectionShare; }

 protected:
  int Run() override;

 private:
  struct HandshakeTracker;
  class HandshakeThread;

  void Initialise(ExceptionQueue* exceptionPipe, int32_t firstPort, int32_t lastPort,
                  bool acceptRemote, bool stopAfterFirst, const char* greeting, const char* answer,
                  int16_t major, int16_t minor);
  void ReadPreferences();
  bool Logging() const;
  void PeerLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int PeerShareOf(int cap) const;
  void AcceptOne();
  void PauseForShortage(const HierarchicalException& failure);
  void HandleAccepted(CSSLConnection* connection);
  void StartHandshake(CSSLConnection* connection, const std::string& host, uint16_t port);
  void GreetAndHandOver(CSSLConnection* connection, const std::string& host);
  bool ReserveConnection(const std::string& host);
  void EndReservation(const std::string& host, CThread* thread);
  void RebindNow(bool acceptRemote);
  void AwaitRebindByOtherThread();
  void LogAcceptFailure(const HierarchicalException& failure);
  void RegisterService();
  void CloseListening();
  void WaitForHandshakes();

  CMutex mListenerMutex;                 // guards mListening and the rebind state
  CSSLConnection* mListening = nullptr;  // owned; null once closed for good
  int32_t mFirstPort = 0;
  int32_t mLastPort = 0;
  std::atomic<uint16_t> mCurrentPort{0};
  std::string mGreeting;
  std::string mAnswer;
  int16_t mMajor = 0;
  int16_t mMinor = 0;
  ExceptionQueue* mExceptionPipe = nullptr;  // not owned
  std::atomic<bool> mStop{false};
  std::atomic<bool> mAborted{false};
  CLogFile* mLog = nullptr;  // not owned
  std::atomic<bool> mAcceptRemote{false};
  std::atomic<bool> mStopAfterFirst{false};
  // Rebind hand-shake, under mListenerMutex for the decisions and polled by both sides.
  std::atomic<bool> mWaitingInAccept{false};
  std::atomic<bool> mRebindRequested{false};
  std::atomic<bool> mRebindAcknowledged{false};
  std::atomic<bool> mRebindDone{false};
  bool mRebindBeforeAccept = false;  // asked while Run was not in Accept
  CMutex mServiceMutex;              // guards the service and its values
  CNetService mService;
  std::string mServiceName;
  std::string mServiceType;
  std::string mServiceDomain;
  CMutex* mListMutex = nullptr;                  // created here; see the destructor
  std::vector<CThread*>* mThreadList = nullptr;  // created here; see the destructor
  bool mRan = false;                             // Run has started
  std::shared_ptr<HandshakeTracker> mHandshakes;
  int mUnauthenticatedTimeout = kDefaultUnauthenticatedTimeout;
  int mPeerConnectionShare = kDefaultPeerConnectionShare;
  // Under *mListMutex: the peer host of each connection thread handed a connection (an
  // entry whose thread has left the list is dropped at the next count), and the
  // hand-overs under way, which count toward the limits until their thread is recorded
  // here (it has listed itself a moment before).
  std::map<CThread*, std::string> mConnectionHosts;
  std::map<std::string, int> mReservedByHost;
  int mReserved = 0;
  int64_t mLastShortage = 0;  // monotonic microseconds of the last shortage; Run only
  bool mShortage = false;     // the last Accept failed for want of descriptors; Run only
};
