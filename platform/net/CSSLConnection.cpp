#include "net/CSSLConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/HierarchicalException.h"
#include "crypto/CCertificateServices.h"
#include "crypto/CCryptoServices.h"
#include "crypto/OpenSSLSupport.h"
#include "net/SocketAddress.h"

namespace {

constexpr uint32_t kNetC = KsClassCode("NetC");

enum What : int32_t {
  kNotResolved = 1,
  kRefused = 2,
  kTimeOut = 3,
  kPeerClosed = 4,
  kNoFreePort = 5,
  kLineTooLong = 6,
  kClosed = 7,
  kIOError = 8,
  kTLSFailure = 9,
  kWrongUse = 10,
  kClearTextAtTLS = 11,
};

enum When : int32_t {
  kWhenListen = 1,
  kWhenConnect = 2,
  kWhenAccept = 3,
  kWhenRead = 4,
  kWhenWrite = 5,
  kWhenStartTLS = 6,
  kWhenAcceptClosed = 7,
  kWhenAddress = 8,
  // A taken port range: the listener retries its rebind while it gets exactly 5/3.
  kWhenNoFreePort = 3,
};

constexpr int kHandshakeSeconds = 30;
constexpr size_t kReadChunk = 16 * 1024;
// The error field of a time-out that the connection's own deadline (SetDeadline) caused.
constexpr int32_t kDeadlineError = 1;

// Errors of accept(2) and eventfd(2) that say the process or system is out of descriptors
// or memory for the moment: the peer stays queued and can be taken once some are free.
bool IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

[[noreturn]] void Fail(int32_t what, int32_t when, int32_t error, const std::string& name) {
  throw HierarchicalException(kNetC, what, when, error, name);
}

[[noreturn]] void FailErrno(int32_t what, int32_t when, int error, const std::string& doing) {
  Fail(what, when, error, doing + ": " + std::strerror(error));
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

Deadline DeadlineIn(int seconds) {
  if (seconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::seconds(seconds);
}

// Milliseconds for poll: -1 without a deadline, 0 once it has passed.
int PollMs(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : int(left);
}

bool Expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Closes a descriptor on the way out unless released.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int f) : fd(f) {}
  ~FdGuard() { CloseFd(fd); }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
};

void SetNoDelay(int fd) {
  int on = 1;
  // Lines and small frames go out at once; a failure only costs latency.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// ---- TLS over our own descriptor I/O ----------------------------------------------------
// OpenSSL's socket BIO writes with write(), which raises SIGPIPE on a connection the peer
// has closed; this BIO sends with MSG_NOSIGNAL instead.

int BioWrite(BIO* bio, const char* data, int length) {
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
  }
  return int(n);
}

int BioRead(BIO* bio, char* data, int length) {
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(fd, data, size_t(length), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
  }
  return int(n);
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

int BioDestroy(BIO* bio) {
  // The descriptor belongs to the connection, which closes it.
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

// Made once and kept for the life of the process: BIOs of open connections point at it.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "ks socket");
    if (m == nullptr || BIO_meth_set_write(m, BioWrite) != 1 ||
        BIO_meth_set_read(m, BioRead) != 1 || BIO_meth_set_ctrl(m, BioControl) != 1 ||
        BIO_meth_set_create(m, BioCreate) != 1 || BIO_meth_set_destroy(m, BioDestroy) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

[[noreturn]] void FailTLS(int32_t what, int32_t when, const std::string& doing) {
  int32_t code = 0;
  std::string reason = ks_openssl::TakeErrorText(&code);
  Fail(what, when, code, doing + (reason.empty() ? std::string() : ": " + reason));
}

bool IsUnexpectedEof() {
  unsigned long error = ERR_peek_error();
  return error != 0 && ERR_GET_LIB(error) == ERR_LIB_SSL &&
         ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

SSL_CTX* NewContext(bool server, int32_t when) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) FailTLS(kTLSFailure, when, "cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!server) SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

std::string PortText(uint16_t port) { return std::to_string(unsigned(port)); }

}  // namespace

// Two kinds of state. The descriptors, the TLS session and the peer are handed over under
// `mutex`: Close from another thread never touches them while an operation is running
// (`activeOps` > 0); the last operation to leave releases them instead. The read buffer
// belongs to the single thread that reads.
struct CSSLConnection::Impl {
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
  std::atomic<Clock::rep> deadlineTicks{0};

  std::vector<int> listenFds;
  int fd = -1;
  SSL* ssl = nullptr;
  bool sslFatal = false;  // no close_notify after a fatal TLS error
  SSL_CTX* serverCtx = nullptr;
  std::atomic<bool> tls{false};
  std::string peerCertificatePEM;
  bool hasPeer = false;
  std::string peerHost;
  uint16_t peerPort = 0;
  std::string targetHost;
  uint16_t targetPort = 0;

  std::string in;  // bytes read ahead; the unread ones start at inStart
  size_t inStart = 0;

  // Releases the socket side; the caller holds the mutex and no operation is running.
  void ReleaseLocked() {
    if (ssl != nullptr) {
      if (tls.load() && !sslFatal) {
        // Best effort: the socket is non-blocking, so this never waits for the peer.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
    }
    tls = false;
    sslFatal = false;
    CloseFd(fd);
    for (int& listener : listenFds) CloseFd(listener);
    listenFds.clear();
  }

  void RequestClose() {
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    closingFlag = true;
    uint64_t one = 1;
    // The counter only has to become non-zero; a full counter is already readable.
    (void)!::write(wakeFd, &one, sizeof one);
    if (activeOps == 0) ReleaseLocked();
  }

  std::string PeerText() {
    std::lock_guard<std::mutex> lock(mutex);
    if (hasPeer) return peerHost + " port " + PortText(peerPort);
    if (!targetHost.empty()) return targetHost + " port " + PortText(targetPort);
    return "the peer";
  }

  void ThrowIfClosing(int32_t when) {
    if (closingFlag.load()) Fail(kClosed, when, 0, "the connection was closed");
  }

  Deadline ConnectionDeadline() const {
    const Clock::rep ticks = deadlineTicks.load();
    if (ticks == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }

  // Every read, write and wait starts here: once the connection's own deadline has passed
  // nothing more is done on it (what 3, error kDeadlineError).
  void ThrowIfDone(int32_t when) {
    ThrowIfClosing(when);
    if (Expired(ConnectionDeadline())) {
      Fail(kTimeOut, when, kDeadlineError, "the time allowed for the connection with " +
                                               PeerText() + " has run out");
    }
  }

  // Waits until fd is ready for events, the deadline or the connection's own deadline
  // passes (what 3) or Close asks (what 7). Readiness includes errors and hang-up, which
  // the next I/O call reports.
  void WaitFor(int waitFd, short events, const Deadline& deadline, int32_t when,
               const char* waitingFor) {
    pollfd fds[2] = {{waitFd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      ThrowIfDone(when);
      if (Expired(deadline)) {
        Fail(kTimeOut, when, 0, std::string("time-out waiting for ") + waitingFor);
      }
      const Deadline own = ConnectionDeadline();
      const Deadline& first = !own || (deadline && *deadline < *own) ? deadline : own;
      int ready = ::poll(fds, 2, PollMs(first));
      if (ready < 0) {
        if (errno == EINTR) continue;
        FailErrno(kIOError, when, errno, "cannot wait on the connection");
      }
      if (fds[1].revents != 0) Fail(kClosed, when, 0, "the connection was closed");
      if (ready > 0 && fds[0].revents != 0) return;
    }
  }

  // Some bytes (at least one) into data, through TLS once it is on.
  size_t ReadSome(char* data, size_t length, const Deadline& deadline, int32_t when) {
    for (;;) {
      ThrowIfDone(when);
      if (ssl != nullptr) {
        size_t got = 0;
        int result = 0;
        int savedErrno = 0;
        int error = SSL_ERROR_NONE;
        {
          // One thread may read while another writes (a reply sender); OpenSSL wants the
          // calls on one SSL object one at a time. The waits stay outside the lock.
          std::lock_guard<std::mutex> lock(sslMutex);
          ERR_clear_error();
          result = SSL_read_ex(ssl, data, length, &got);
          savedErrno = errno;
          if (result != 1) error = SSL_get_error(ssl, result);
        }
        if (result == 1) return got;
        switch (error) {
          case SSL_ERROR_WANT_READ:
            WaitFor(fd, POLLIN, deadline, when, "data from the peer");
            continue;
          case SSL_ERROR_WANT_WRITE:
            WaitFor(fd, POLLOUT, deadline, when, "room to send to the peer");
            continue;
          case SSL_ERROR_ZERO_RETURN:
            Fail(kPeerClosed, when, 0, PeerText() + " closed the TLS session");
          case SSL_ERROR_SYSCALL:
            sslFatal = true;
            ERR_clear_error();
            if (savedErrno == 0 || savedErrno == ECONNRESET) {
              Fail(kPeerClosed, when, savedErrno, PeerText() + " closed the connection");
            }
            FailErrno(kIOError, when, savedErrno, "cannot read from " + PeerText());
          default:
            sslFatal = true;
            if (IsUnexpectedEof()) {
              ERR_clear_error();
              Fail(kPeerClosed, when, 0,
                   PeerText() + " closed the connection without ending the TLS session");
            }
            FailTLS(kTLSFailure, when, "TLS failure reading from " + PeerText());
        }
      }
      ssize_t n = ::recv(fd, data, length, 0);
      if (n > 0) return size_t(n);
      if (n == 0) Fail(kPeerClosed, when, 0, PeerText() + " closed the connection");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitFor(fd, POLLIN, deadline, when, "data from the peer");
        continue;
      }
      if (errno == ECONNRESET) {
        Fail(kPeerClosed, when, errno, PeerText() + " reset the connection");
      }
      FailErrno(kIOError, when, errno, "cannot read from " + PeerText());
    }
  }

  void WriteAll(const char* data, size_t length, const Deadline& deadline) {
    size_t done = 0;
    while (done < length) {
      ThrowIfDone(kWhenWrite);
      if (ssl != nullptr) {
        size_t sent = 0;
        int result = 0;
        int savedErrno = 0;
        int error = SSL_ERROR_NONE;
        {
          std::lock_guard<std::mutex> lock(sslMutex);
          ERR_clear_error();
          result = SSL_write_ex(ssl, data + done, length - done, &sent);
          savedErrno = errno;
          if (result != 1) error = SSL_get_error(ssl, result);
        }
        if (result == 1) {
          done += sent;
          continue;
        }
        switch (error) {
          case SSL_ERROR_WANT_WRITE:
            WaitFor(fd, POLLOUT, deadline, kWhenWrite, "room to send to the peer");
            continue;
          case SSL_ERROR_WANT_READ:
            WaitFor(fd, POLLIN, deadline, kWhenWrite, "data from the peer");
            continue;
          case SSL_ERROR_ZERO_RETURN:
            Fail(kPeerClosed, kWhenWrite, 0, PeerText() + " closed the TLS session");
          case SSL_ERROR_SYSCALL:
            sslFatal = true;
            ERR_clear_error();
            if (savedErrno == EPIPE || savedErrno == ECONNRESET || savedErrno == 0) {
              Fail(kPeerClosed, kWhenWrite, savedErrno, PeerText() + " closed the connection");
            }
            FailErrno(kIOError, kWhenWrite, savedErrno, "cannot send to " + PeerText());
          default:
            sslFatal = true;
            FailTLS(kTLSFailure, kWhenWrite, "TLS failure sending to " + PeerText());
        }
      }
      ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += size_t(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitFor(fd, POLLOUT, deadline, kWhenWrite, "room to send to the peer");
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) {
        Fail(kPeerClosed, kWhenWrite, errno, PeerText() + " closed the connection");
      }
      FailErrno(kIOError, kWhenWrite, errno, "cannot send to " + PeerText());
    }
  }

  void Handshake(bool isClient) {
    Deadline deadline = DeadlineIn(kHandshakeSeconds);
    for (;;) {
      ThrowIfDone(kWhenStartTLS);
      ERR_clear_error();
      int result = isClient ? SSL_connect(ssl) : SSL_accept(ssl);
      int savedErrno = errno;
      if (result == 1) return;
      int error = SSL_get_error(ssl, result);
      switch (error) {
        case SSL_ERROR_WANT_READ:
          WaitFor(fd, POLLIN, deadline, kWhenStartTLS, "the TLS handshake");
          continue;
        case SSL_ERROR_WANT_WRITE:
          WaitFor(fd, POLLOUT, deadline, kWhenStartTLS, "the TLS handshake");
          continue;
        case SSL_ERROR_SYSCALL:
          sslFatal = true;
          ERR_clear_error();
          if (savedErrno == 0) {
            Fail(kTLSFailure, kWhenStartTLS, 0,
                 PeerText() + " closed the connection during the TLS handshake");
          }
          FailErrno(kTLSFailure, kWhenStartTLS, savedErrno,
                    "TLS handshake with " + PeerText() + " failed");
        default:
          sslFatal = true;
          FailTLS(kTLSFailure, kWhenStartTLS, "TLS handshake with " + PeerText() + " failed");
      }
    }
  }

  class Operation;

  void Compact() {
    if (inStart == in.size()) {
      in.clear();
      inStart = 0;
    } else if (inStart >= kReadChunk) {
      in.erase(0, inStart);
      inStart = 0;
    }
  }
};

// One operation on the connection: counts it as running so that Close defers releasing
// the descriptors until it has left. `reopen` (Listen, Connect) clears an earlier Close.
class CSSLConnection::Impl::Operation {
 public:
  Operation(Impl& impl, int32_t when, bool reopen = false) : mImpl(impl) {
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.closing) {
      if (!reopen || impl.activeOps != 0) {
        Fail(kClosed, when == kWhenAccept ? kWhenAcceptClosed : when, 0,
             "the connection is closed");
      }
      uint64_t count = 0;
      (void)!::read(impl.wakeFd, &count, sizeof count);
      impl.closing = false;
      impl.closingFlag = false;
    }
    ++impl.activeOps;
  }
  ~Operation() {
    std::lock_guard<std::mutex> lock(mImpl.mutex);
    if (--mImpl.activeOps == 0) {
      if (mImpl.closing) mImpl.ReleaseLocked();
      mImpl.idle.notify_all();
    }
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  Impl& mImpl;
};

namespace {

// Binds and listens on one address; returns 0 or the errno of the failure.
int ListenOn(int family, const void* address, uint16_t port, bool v6Only, int backlog, int& outFd) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  FdGuard guard(fd);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (family == AF_INET6) {
    int only = v6Only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, address, sizeof a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address, sizeof a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, backlog > 0 ? backlog : 1) != 0) return errno;
  outFd = guard.Release();
  return 0;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage a = {};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  ks_net::NumericAddress ignored;
  uint16_t port = 0;
  ks_net::FromSockaddr(reinterpret_cast<sockaddr*>(&a), ignored, &port);
  return port;
}

bool PortTaken(int error) { return error == EADDRINUSE || error == EACCES; }
bool NoSuchFamily(int error) {
  return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
}

// Listens on one port (0: any): returns 0 with the descriptors and port, or an errno.
int TryListen(bool acceptRemote, uint16_t port, int backlog, std::vector<int>& fds,
              uint16_t& bound) {
  if (acceptRemote) {
    int fd = -1;
    int error = ListenOn(AF_INET6, &in6addr_any, port, false, backlog, fd);
    if (error != 0 && NoSuchFamily(error)) {
      in_addr any = {htonl(INADDR_ANY)};
      error = ListenOn(AF_INET, &any, port, false, backlog, fd);
    }
    if (error != 0) return error;
    fds.push_back(fd);
    bound = BoundPort(fd);
    return 0;
  }
  // Loopback on both families, so that "localhost" reaches us whichever it resolves to
  // first. Any port: the IPv6 half may find the port the IPv4 half got taken; try again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int v4 = -1;
    in_addr loopback = {htonl(INADDR_LOOPBACK)};
    int error = ListenOn(AF_INET, &loopback, port, false, backlog, v4);
    if (error != 0) return error;
    uint16_t got = BoundPort(v4);
    int v6 = -1;
    int error6 = ListenOn(AF_INET6, &in6addr_loopback, got, true, backlog, v6);
    if (error6 == 0 || NoSuchFamily(error6)) {
      fds.push_back(v4);
      if (v6 >= 0) fds.push_back(v6);
      bound = got;
      return 0;
    }
    ::close(v4);
    if (port != 0 || !PortTaken(error6)) return error6;
  }
  return EADDRINUSE;
}

}  // namespace

CSSLConnection::CSSLConnection() : mImpl(new Impl) {
  mImpl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mImpl->wakeFd < 0) {
    int error = errno;
    delete mImpl;
    FailErrno(kIOError, kWhenAddress, error, "cannot make a connection (eventfd)");
  }
}

CSSLConnection::~CSSLConnection() {
  {
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    mImpl->closing = true;
    mImpl->closingFlag = true;
    uint64_t one = 1;
    (void)!::write(mImpl->wakeFd, &one, sizeof one);
    mImpl->idle.wait(lock, [this] { return mImpl->activeOps == 0; });
    mImpl->ReleaseLocked();
    if (mImpl->serverCtx != nullptr) SSL_CTX_free(mImpl->serverCtx);
    mImpl->serverCtx = nullptr;
  }
  CloseFd(mImpl->wakeFd);
  delete mImpl;
}

uint16_t CSSLConnection::Listen(bool acceptRemote, uint16_t firstPort, uint16_t lastPort,
                                int backlog) {
  Impl::Operation op(*mImpl, kWhenListen, true);
  const std::string range = PortText(firstPort) + "-" + PortText(lastPort) +
                            (acceptRemote ? " (all interfaces)" : " (loopback)");
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (mImpl->fd >= 0 || !mImpl->listenFds.empty()) {
      Fail(kWrongUse, kWhenListen, 0, "Listen on a connection that is already open");
    }
  }
  if (firstPort > lastPort) {
    Fail(kNoFreePort, kWhenNoFreePort, 0, "the port range " + range + " is empty");
  }
  int lastError = 0;
  for (uint32_t port = firstPort; port <= lastPort; ++port) {
    std::vector<int> fds;
    uint16_t bound = 0;
    int error = TryListen(acceptRemote, uint16_t(port), backlog, fds, bound);
    if (error == 0) {
      std::lock_guard<std::mutex> lock(mImpl->mutex);
      mImpl->listenFds = std::move(fds);
      mImpl->hasPeer = false;
      mImpl->in.clear();
      mImpl->inStart = 0;
      return bound;
    }
    if (!PortTaken(error)) {
      FailErrno(kIOError, kWhenListen, error, "cannot listen on port " + PortText(uint16_t(port)));
    }
    lastError = error;
  }
  FailErrno(kNoFreePort, kWhenNoFreePort, lastError, "no free port in " + range);
}

CSSLConnection* CSSLConnection::Accept() {
  Impl::Operation op(*mImpl, kWhenAccept);
  std::vector<int> listeners;
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    listeners = mImpl->listenFds;
  }
  if (listeners.empty())
    Fail(kWrongUse, kWhenAccept, 0, "Accept on a connection that is not listening");
  std::vector<pollfd> fds;
  for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
  fds.push_back({mImpl->wakeFd, POLLIN, 0});
  for (;;) {
    mImpl->ThrowIfClosing(kWhenAccept);
    for (auto& p : fds) p.revents = 0;
    int ready = ::poll(fds.data(), nfds_t(fds.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      FailErrno(kIOError, kWhenAccept, errno, "cannot wait for connections");
    }
    if (fds.back().revents != 0)
      Fail(kClosed, kWhenAccept, 0, "the listening connection was closed");
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // The new connection's own descriptor comes first: when none is left the peer stays
      // queued instead of being taken and dropped.
      std::unique_ptr<CSSLConnection> connection;
      try {
        connection = std::make_unique<CSSLConnection>();
      } catch (const HierarchicalException& e) {
        if (!IsShortage(e.First().error)) throw;
        FailErrno(kIOError, kWhenAccept, e.First().error, "cannot accept a connection");
      }
      sockaddr_storage address = {};
      socklen_t length = sizeof address;
      int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&address), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int error = errno;
        // Peers that gave up before we took them, and network errors that accept(2)
        // passes on from the new socket: wait for the next peer.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
            error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN ||
            error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
            error == ENETUNREACH || error == EPERM) {
          continue;
        }
        FailErrno(kIOError, kWhenAccept, error, "cannot accept a connection");
      }
      FdGuard guard(fd);
      SetNoDelay(fd);
      Impl& child = *connection->mImpl;
      ks_net::NumericAddress peer;
      if (ks_net::FromSockaddr(reinterpret_cast<sockaddr*>(&address), peer, &child.peerPort)) {
        child.peerHost = ks_net::ToText(peer);
        child.hasPeer = true;
      }
      {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        SSL_CTX* ctx = mImpl->serverCtx;
        if (ctx != nullptr && SSL_CTX_up_ref(ctx) == 1) child.serverCtx = ctx;
      }
      child.fd = guard.Release();
      return connection.release();
    }
  }
}

void CSSLConnection::GetPeerAddress(std::string& host, uint16_t& port) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  if (!mImpl->hasPeer) Fail(kWrongUse, kWhenAddress, 0, "the connection has no peer");
  host = mImpl->peerHost;
  port = mImpl->peerPort;
}

bool CSSLConnection::IsLocalAddress(const std::string& host) {
  ks_net::NumericAddress address;
  if (ks_net::ParseNumeric(host, address)) return ks_net::IsAddressOfThisMachine(address);
  if (host.empty()) return false;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool local = list != nullptr;
  for (addrinfo* entry = list; entry != nullptr && local; entry = entry->ai_next) {
    local =
        ks_net::FromSockaddr(entry->ai_addr, address) && ks_net::IsAddressOfThisMachine(address);
  }
  ::freeaddrinfo(list);
  return local;
}

void CSSLConnection::SetPeer(const std::string& host, uint16_t port) {
  if (host.empty()) Fail(kWrongUse, kWhenAddress, 0, "no host name was given for the peer");
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  mImpl->targetHost = host;
  mImpl->targetPort = port;
}

void CSSLConnection::Connect(int timeoutSeconds) {
  Impl::Operation op(*mImpl, kWhenConnect, true);
  std::string host;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (mImpl->fd >= 0 || !mImpl->listenFds.empty()) {
      Fail(kWrongUse, kWhenConnect, 0, "Connect on a connection that is already open");
    }
    host = mImpl->targetHost;
    port = mImpl->targetPort;
  }
  if (host.empty()) Fail(kWrongUse, kWhenConnect, 0, "Connect without a peer (SetPeer)");
  const std::string peer = host + " port " + PortText(port);
  Deadline deadline = DeadlineIn(timeoutSeconds);

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  int resolved = ::getaddrinfo(bare.c_str(), PortText(port).c_str(), &hints, &list);
  if (resolved != 0) {
    Fail(kNotResolved, kWhenConnect, resolved,
         "cannot find the address of " + host + ": " + ::gai_strerror(resolved));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(list, ::freeaddrinfo);

  int lastError = 0;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      entry->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    FdGuard guard(fd);
    int rc = ::connect(fd, entry->ai_addr, entry->ai_addrlen);
    int error = rc == 0 ? 0 : errno;
    if (error == EINPROGRESS || error == EINTR) {
      try {
        mImpl->WaitFor(fd, POLLOUT, deadline, kWhenConnect, "the connection to be accepted");
      } catch (HierarchicalException& e) {
        if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
          e = HierarchicalException(
              kNetC, kTimeOut, kWhenConnect, 0,
              "no answer from " + peer + " within " + std::to_string(timeoutSeconds) + " s");
        }
        throw;
      }
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error != 0) {
      lastError = error;
      continue;
    }
    SetNoDelay(fd);
    ks_net::NumericAddress address;
    uint16_t peerPort = 0;
    bool known = ks_net::FromSockaddr(entry->ai_addr, address, &peerPort);
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->fd = guard.Release();
    mImpl->hasPeer = known;
    mImpl->peerHost = known ? ks_net::ToText(address) : std::string();
    mImpl->peerPort = peerPort;
    mImpl->peerCertificatePEM.clear();
    mImpl->in.clear();
    mImpl->inStart = 0;
    return;
  }
  FailErrno(kRefused, kWhenConnect, lastError, "cannot connect to " + peer);
}

void CSSLConnection::ReadLine(std::string& line, int timeoutSeconds, int maxLength) {
  Impl::Operation op(*mImpl, kWhenRead);
  Impl& impl = *mImpl;
  if (maxLength <= 0) Fail(kWrongUse, kWhenRead, 0, "ReadLine needs a positive maximum length");
  if (impl.fd < 0) Fail(kWrongUse, kWhenRead, 0, "ReadLine on a connection that is not open");
  Deadline deadline = DeadlineIn(timeoutSeconds);
  const size_t limit = size_t(maxLength);
  size_t scanned = 0;  // bytes after inStart known to hold no line end
  for (;;) {
    size_t end = impl.in.find('\n', impl.inStart + scanned);
    if (end != std::string::npos) {
      size_t stop = end;
      if (stop > impl.inStart && impl.in[stop - 1] == '\r') --stop;
      if (stop - impl.inStart > limit) {
        Fail(kLineTooLong, kWhenRead, maxLength,
             "a line from " + impl.PeerText() + " is longer than " + std::to_string(maxLength) +
                 " bytes");
      }
      line.assign(impl.in, impl.inStart, stop - impl.inStart);
      impl.inStart = end + 1;
      impl.Compact();
      return;
    }
    scanned = impl.in.size() - impl.inStart;
    // One more byte may be the '\r' of a line of exactly maxLength bytes.
    if (scanned > limit + 1) {
      Fail(kLineTooLong, kWhenRead, maxLength,
           "a line from " + impl.PeerText() + " is longer than " + std::to_string(maxLength) +
               " bytes");
    }
    char chunk[kReadChunk];
    size_t got = 0;
    try {
      got = impl.ReadSome(chunk, sizeof chunk, deadline, kWhenRead);
    } catch (HierarchicalException& e) {
      if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
        e = HierarchicalException(kNetC, kTimeOut, kWhenRead, 0,
                                  "no complete line from " + impl.PeerText() + " within " +
                                      std::to_string(timeoutSeconds) + " s");
      } else if (e.First().what == kPeerClosed && scanned > 0) {
        e = HierarchicalException(
            kNetC, kPeerClosed, kWhenRead, e.First().error,
            impl.PeerText() + " closed the connection in the middle of a line");
      }
      throw;
    }
    impl.in.append(chunk, got);
  }
}

void CSSLConnection::Read(void* data, size_t length, int timeoutSeconds) {
  Impl::Operation op(*mImpl, kWhenRead);
  Impl& impl = *mImpl;
  if (length == 0) return;
  if (data == nullptr) Fail(kWrongUse, kWhenRead, 0, "Read into no buffer");
  if (impl.fd < 0) Fail(kWrongUse, kWhenRead, 0, "Read on a connection that is not open");
  Deadline deadline = DeadlineIn(timeoutSeconds);
  char* out = static_cast<char*>(data);
  size_t buffered = std::min(length, impl.in.size() - impl.inStart);
  std::memcpy(out, impl.in.data() + impl.inStart, buffered);
  impl.inStart += buffered;
  impl.Compact();
  size_t done = buffered;
  try {
    while (done < length) done += impl.ReadSome(out + done, length - done, deadline, kWhenRead);
  } catch (HierarchicalException& e) {
    if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
      e = HierarchicalException(kNetC, kTimeOut, kWhenRead, 0,
                                "only " + std::to_string(done) + " of " + std::to_string(length) +
                                    " bytes from " + impl.PeerText() + " within " +
                                    std::to_string(timeoutSeconds) + " s");
    }
    throw;
  }
}

void CSSLConnection::Write(const char* data, size_t length, int timeoutSeconds) {
  Impl::Operation op(*mImpl, kWhenWrite);
  if (length == 0) return;
  if (data == nullptr) Fail(kWrongUse, kWhenWrite, 0, "Write from no buffer");
  if (mImpl->fd < 0) Fail(kWrongUse, kWhenWrite, 0, "Write on a connection that is not open");
  try {
    mImpl->WriteAll(data, length, DeadlineIn(timeoutSeconds));
  } catch (HierarchicalException& e) {
    if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
      e = HierarchicalException(
          kNetC, kTimeOut, kWhenWrite, 0,
          mImpl->PeerText() + " took no data for " + std::to_string(timeoutSeconds) + " s");
    }
    throw;
  }
}

void CSSLConnection::WaitForInput(int timeoutSeconds) {
  Impl::Operation op(*mImpl, kWhenRead);
  Impl& impl = *mImpl;
  if (impl.fd < 0) Fail(kWrongUse, kWhenRead, 0, "WaitForInput on a connection that is not open");
  if (impl.inStart < impl.in.size()) return;
  char chunk[kReadChunk];
  size_t got = 0;
  try {
    got = impl.ReadSome(chunk, sizeof chunk, DeadlineIn(timeoutSeconds), kWhenRead);
  } catch (HierarchicalException& e) {
    if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
      e = HierarchicalException(kNetC, kTimeOut, kWhenRead, 0,
                                "nothing from " + impl.PeerText() + " within " +
                                    std::to_string(timeoutSeconds) + " s");
    }
    throw;
  }
  impl.Compact();
  impl.in.append(chunk, got);
}

void CSSLConnection::SetDeadline(int seconds) {
  const auto moment = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  // A tick count of 0 stands for none; the steady clock never reads 0 in practice.
  mImpl->deadlineTicks = std::max<Clock::rep>(moment.time_since_epoch().count(), 1);
}

void CSSLConnection::ClearDeadline() { mImpl->deadlineTicks = 0; }

void CSSLConnection::Close() { mImpl->RequestClose(); }

void CSSLConnection::Abort(CThread*) { mImpl->RequestClose(); }

void CSSLConnection::UseCertificateAndPrivateKeyData(const char* certificatePEM, const char* keyPEM,
                                                     const char* passphrase, std::string* subject,
                                                     std::vector<std::string>* names,
                                                     std::string* issuer, std::string* other,
                                                     long* expiry, int* status) {
  constexpr int32_t kWhenLoad = 1;  // "cert" when: loading a pair
  std::vector<ks_openssl::X509Ptr> chain =
      ks_openssl::ParseCertificatesPEM(certificatePEM, kWhenLoad);
  ks_openssl::PkeyPtr key = ks_openssl::ParsePrivateKeyPEM(keyPEM, passphrase, kWhenLoad);
  ks_openssl::CheckKeyMatches(chain.front().get(), key.get(), kWhenLoad);

  SSL_CTX* ctx = NewContext(true, kWhenStartTLS);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> owned(ctx, SSL_CTX_free);
  ERR_clear_error();
  bool usable = SSL_CTX_use_certificate(ctx, chain.front().get()) == 1 &&
                SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
  for (size_t i = 1; usable && i < chain.size(); ++i) {
    usable = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
  }
  if (!usable) {
    int32_t code = 0;
    std::string reason = ks_openssl::TakeErrorText(&code);
    throw HierarchicalException(KsClassCode("cert"), 6, kWhenLoad, code,
                                "the TLS library refuses the certificate or key: " + reason);
  }

  KsCertificateReport report;
  ks_openssl::DescribeCertificate(chain.front().get(), report);
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (mImpl->serverCtx != nullptr) SSL_CTX_free(mImpl->serverCtx);
    mImpl->serverCtx = owned.release();
  }
  if (subject) *subject = report.subject;
  if (names) *names = report.names;
  if (issuer) *issuer = report.issuer;
  if (other) *other = report.other;
  if (expiry) *expiry = report.expiry;
  if (status) *status = report.status;
}

void CSSLConnection::StartTLS(bool isClient, int, int) {
  Impl::Operation op(*mImpl, kWhenStartTLS);
  Impl& impl = *mImpl;
  SSL_CTX* ctx = nullptr;
  std::string serverName;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.fd < 0) Fail(kWrongUse, kWhenStartTLS, 0, "StartTLS on a connection that is not open");
    if (impl.ssl != nullptr) Fail(kWrongUse, kWhenStartTLS, 0, "TLS was started already");
    if (!isClient) {
      if (impl.serverCtx == nullptr) {
        Fail(kWrongUse, kWhenStartTLS, 0, "no certificate and key were loaded for TLS");
      }
      ctx = impl.serverCtx;
      SSL_CTX_up_ref(ctx);
    }
    ks_net::NumericAddress numeric;
    if (isClient && !ks_net::ParseNumeric(impl.targetHost, numeric)) serverName = impl.targetHost;
  }
  if (impl.inStart < impl.in.size()) {
    size_t pending = impl.in.size() - impl.inStart;
    if (ctx != nullptr) SSL_CTX_free(ctx);
    Fail(kClearTextAtTLS, kWhenStartTLS, int32_t(pending),
         std::to_string(pending) + " bytes arrived from " + impl.PeerText() +
             " in the clear after the request to start TLS");
  }
  if (isClient) ctx = NewContext(false, kWhenStartTLS);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctxRef(ctx, SSL_CTX_free);

  ERR_clear_error();
  BIO_METHOD* method = SocketBioMethod();
  SSL* ssl = SSL_new(ctx);
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl == nullptr || bio == nullptr) {
    SSL_free(ssl);
    BIO_free(bio);
    FailTLS(kTLSFailure, kWhenStartTLS, "cannot make a TLS session");
  }
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(impl.fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.ssl = ssl;
    impl.sslFatal = false;
  }
  try {
    impl.Handshake(isClient);
  } catch (...) {
    // Half a handshake leaves the stream unusable in either form: close the connection.
    // Rethrown: the caller learns why.
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.closing = true;
    impl.closingFlag = true;
    uint64_t one = 1;
    (void)!::write(impl.wakeFd, &one, sizeof one);
    throw;
  }
  std::string peerPEM;
  if (isClient) {
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      peerPEM = ks_openssl::CertificateToPEM(peer);
      X509_free(peer);
    }
  }
  std::lock_guard<std::mutex> lock(impl.mutex);
  impl.peerCertificatePEM = std::move(peerPEM);
  impl.tls = true;
}

bool CSSLConnection::IsTLS() const { return mImpl->tls.load(); }

std::string CSSLConnection::GetPeerCertificatePEM() const {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  return mImpl->peerCertificatePEM;
}

void CSSLConnection::CreateSelfSignedCertificate(int bits, int serial, int days,
                                                 const char* country, const char* label,
                                                 const char* commonName,
                                                 std::string& certificatePEM, std::string& keyPEM) {
  CCertificateServices::CreateSelfSignedCertificate(bits, serial, days, country, label, commonName,
                                                    certificatePEM, keyPEM);
}

void CSSLConnection::CryptographicHashSHA3_512(const std::string& data, bool asText,
                                               std::string& out) {
  CCryptoServices::SHA3_512(data, asText, out);
}

void CSSLConnection::CryptographicHashSHA3_512(const std::string& data, const std::string& salt,
                                               bool asText, std::string& out) {
  CCryptoServices::SHA3_512(data, salt, asText, out);
}

void CSSLConnection::CryptographicHashSHA1_160(const std::string& data, bool asText,
                                               std::string& out) {
  CCryptoServices::SHA1_160(data, asText, out);
}

void CSSLConnection::GetPEMHeader(const std::string& pem, std::string& header) {
  CCryptoServices::GetPEMHeader(pem, header);
}

void CSSLConnection::CleanupSSL() {
  // OpenSSL 3 frees its global state by itself at exit; what is left is this thread's
  // error queue and thread-local state.
  ERR_clear_error();
  OPENSSL_thread_stop();
}
