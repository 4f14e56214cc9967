// The inside of CSSLConnection, shared by its three files and by nobody else:
//   CSSLConnection.cpp         the connection itself: construction, waits, reads and writes
//                              (ReadLine, Read, Write, WaitForInput), deadline, Close
//   CSSLConnectionSockets.cpp  listening, accepting and connecting sockets, peer addresses
//   CSSLConnectionTLS.cpp      the TLS session: its I/O, StartTLS, the certificate pair and
//                              the crypto services the class passes on
// Only CSSLConnectionTLS.cpp includes OpenSSL; the rest sees the session as opaque types.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/CSSLConnection.h"
#include "net/NetErrors.h"

// OpenSSL's SSL and SSL_CTX.
struct ssl_st;
struct ssl_ctx_st;

namespace ks_net {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// No deadline for 0 seconds or less.
inline Deadline DeadlineIn(int seconds) {
  if (seconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::seconds(seconds);
}

inline bool Expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

inline std::string PortText(uint16_t port) { return std::to_string(unsigned(port)); }

[[noreturn]] void Fail(int32_t what, int32_t when, int32_t error, const std::string& name);
// As Fail, with the text of errno error after doing.
[[noreturn]] void FailErrno(int32_t what, int32_t when, int error, const std::string& doing);

// Closes fd when it is open and marks it closed.
void CloseFd(int& fd);

}  // namespace ks_net

// Two kinds of state. The descriptors, the TLS session and the peer are handed over under
// `mutex`: Close from another thread never touches them while an operation is running
// (`activeOps` > 0); the last operation to leave releases them instead. The read buffer
// belongs to the single thread that reads.
struct CSSLConnection::Impl {
  using Deadline = ks_net::Deadline;

  int wakeFd = -1;  // eventfd, readable once Close or Abort asked; lives as long as we do

  std::mutex mutex;
  std::mutex sslMutex;  // around each call on ssl, so a reader and a writer may share it
  std::condition_variable idle;
  int activeOps = 0;
  bool closing = false;
  std::atomic<bool> closingFlag{false};  // closing, for checks between system calls
  // SetDeadline's moment on the steady clock, in its ticks; 0 for none. Read afresh at
  // every turn of a wait, so a change from another thread takes effect by the time the
  // wait would have ended at the latest.
  std::atomic<ks_net::Clock::rep> deadlineTicks{0};

  std::vector<int> listenFds;
  int fd = -1;
  ssl_st* ssl = nullptr;
  bool sslFatal = false;  // no close_notify after a fatal TLS error
  ssl_ctx_st* serverCtx = nullptr;
  std::atomic<bool> tls{false};
  std::string peerCertificatePEM;
  std::string tlsProtocol, tlsCipher, tlsGroup;  // what the handshake settled on
  bool hasPeer = false;
  std::string peerHost;
  uint16_t peerPort = 0;
  std::string targetHost;
  uint16_t targetPort = 0;

  std::string in;  // bytes read ahead; the unread ones start at inStart
  size_t inStart = 0;

  class Operation;

  // ---- CSSLConnection.cpp ----
  // Marks the connection closing and wakes every wait on it; the caller holds the mutex.
  void WakeWaitersLocked();
  // Releases the socket side; the caller holds the mutex and no operation is running.
  void ReleaseLocked();
  void RequestClose();
  std::string PeerText();
  void ThrowIfClosing(int32_t when);
  Deadline ConnectionDeadline() const;
  // Every read, write and wait starts here: once the connection's own deadline has passed
  // nothing more is done on it (what 3, error kDeadlineError).
  void ThrowIfDone(int32_t when);
  // Waits until fd is ready for events, the deadline or the connection's own deadline
  // passes (what 3) or Close asks (what 7). Readiness includes errors and hang-up, which
  // the next I/O call reports.
  void WaitFor(int waitFd, short events, const Deadline& deadline, int32_t when,
               const char* waitingFor);
  // Some bytes (at least one) into data, through TLS once it is on.
  size_t ReadSome(char* data, size_t length, const Deadline& deadline, int32_t when);
  void WriteAll(const char* data, size_t length, const Deadline& deadline);
  // Drops the bytes of `in` that have been consumed.
  void Compact();

  // ---- CSSLConnectionTLS.cpp ----
  size_t ReadSomeTLS(char* data, size_t length, const Deadline& deadline, int32_t when);
  void WriteAllTLS(const char* data, size_t length, const Deadline& deadline);
  void Handshake(bool isClient);
  // Ends and frees the TLS session, if any; the caller holds the mutex.
  void ReleaseTLSLocked();
  // Frees the loaded certificate pair; the caller holds the mutex.
  void FreeServerContextLocked();
  // Gives an accepted connection the certificate pair loaded on this one.
  void ShareServerContext(Impl& child);
};

// One operation on the connection: counts it as running so that Close defers releasing
// the descriptors until it has left. `reopen` (Listen, Connect) clears an earlier Close.
class CSSLConnection::Impl::Operation {
 public:
  Operation(Impl& impl, int32_t when, bool reopen = false);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  Impl& mImpl;
};
