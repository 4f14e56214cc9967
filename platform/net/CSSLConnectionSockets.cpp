// The sockets of a connection: listening on a port range, accepting peers, connecting to
// a peer, and the peer's address.
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/HierarchicalException.h"
#include "net/CSSLConnection.h"
#include "net/CSSLConnectionImpl.h"
#include "net/SocketAddress.h"

using namespace net_error;
using namespace ks_net;

namespace {

// Errors of accept(2) and eventfd(2) that say the process or system is out of descriptors
// or memory for the moment: the peer stays queued and can be taken once some are free.
bool IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Closes a descriptor on the way out unless released.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int f) : fd(f) {}
  ~FdGuard() { CloseFd(fd); }
  int Release() {
    // Hands ownership to the caller: with fd at -1 the destructor has nothing left to close.
    int f = fd;
    fd = -1;
    return f;
  }
  // A copy would close the same descriptor number a second time, perhaps after it had been given
  // out again.
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
};

void SetNoDelay(int fd) {
  int on = 1;
  // Lines and small frames go out at once; a failure only costs latency.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Binds and listens on one address; returns 0 or the errno of the failure.
int ListenOn(int family, const void* address, uint16_t port, bool v6Only, int backlog, int& outFd) {
  // Non-blocking, so that an accept on a listener whose peer has vanished after poll returns
  // EAGAIN instead of hanging; close-on-exec keeps the descriptor out of child programs.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  FdGuard guard(fd);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (family == AF_INET6) {
    // Set explicitly both ways, because the system default varies. With 0 one socket takes IPv4
    // peers too; with 1 the IPv4 socket can hold the same port beside it.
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
  // errno is copied into the return value before the guard's destructor runs, so the close cannot
  // change what the caller sees. A backlog of 0 or less becomes 1.
  if (rc != 0 || ::listen(fd, backlog > 0 ? backlog : 1) != 0) return errno;
  outFd = guard.Release();
  return 0;
}

// Asks the kernel, since a bind to port 0 leaves the choice of port to it. Returns 0 when the
// address cannot be read.
uint16_t BoundPort(int fd) {
  sockaddr_storage a = {};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  ks_net::NumericAddress ignored;
  uint16_t port = 0;
  ks_net::FromSockaddr(reinterpret_cast<sockaddr*>(&a), ignored, &port);
  return port;
}

// EACCES counts as taken so that a range may start among the privileged ports: for 1023-1025
// without the privilege, Listen passes over 1023 and goes on to 1024.
bool PortTaken(int error) { return error == EADDRINUSE || error == EACCES; }
// EADDRNOTAVAIL belongs here because a machine with IPv6 compiled in but switched off can make the
// socket and then has no such address to bind.
bool NoSuchFamily(int error) {
  return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
}

// Listens on one port (0: any): returns 0 with the descriptors and port, or an errno.
int TryListen(bool acceptRemote, uint16_t port, int backlog, std::vector<int>& fds,
              uint16_t& bound) {
  if (acceptRemote) {
    int fd = -1;
    // One IPv6 socket with v6Only off serves both families. The IPv4 socket is only a substitute
    // for machines without IPv6, so a port that is taken is reported and not retried on IPv4.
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
    // Uses the port the IPv4 half really got: when port is 0 and the kernel picked 40001, the IPv6
    // half must bind 40001 too, as callers learn a single number.
    int error6 = ListenOn(AF_INET6, &in6addr_loopback, got, true, backlog, v6);
    // Without IPv6 the IPv4 listener alone is a success, and v6 is still -1 then. The vector gets
    // its descriptors only here, so a failed attempt leaves nothing in it.
    if (error6 == 0 || NoSuchFamily(error6)) {
      fds.push_back(v4);
      if (v6 >= 0) fds.push_back(v6);
      bound = got;
      return 0;
    }
    ::close(v4);
    // A fixed port gets one attempt, because a retry would ask for the same number. With port 0
    // the next turn lets the kernel pick another one, but only if the clash was about the port.
    if (port != 0 || !PortTaken(error6)) return error6;
  }
  // Eight clashes in a row count as a taken port, so Listen moves on to the next port of its
  // range.
  return EADDRINUSE;
}

}  // namespace

uint16_t CSSLConnection::Listen(bool acceptRemote, uint16_t firstPort, uint16_t lastPort,
                                int backlog) {
  // The third argument lifts an earlier Close, so a closed connection can listen again.
  Impl::Operation op(*mImpl, kListen, true);
  const std::string range = PortText(firstPort) + "-" + PortText(lastPort) +
                            (acceptRemote ? " (all interfaces)" : " (loopback)");
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (mImpl->fd >= 0 || !mImpl->listenFds.empty()) {
      Fail(kWrongUse, kListen, 0, "Listen on a connection that is already open");
    }
  }
  if (firstPort > lastPort) {
    Fail(kNoFreePort, kNoFreePortWhen, 0, "the port range " + range + " is empty");
  }
  int lastError = 0;
  // The counter is wider than a port on purpose: with lastPort 65535 a uint16_t would wrap to 0
  // and the loop would never end. Ports are tried in ascending order and the first free one wins;
  // a range of 0-0 means any port.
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
    // Only a taken port is worth trying the next one for. Any other failure, such as no
    // descriptors left, would hit every port alike and is reported at once.
    if (!PortTaken(error)) {
      FailErrno(kIOError, kListen, error, "cannot listen on port " + PortText(uint16_t(port)));
    }
    lastError = error;
  }
  FailErrno(kNoFreePort, kNoFreePortWhen, lastError, "no free port in " + range);
}

CSSLConnection* CSSLConnection::Accept() {
  // While this operation counts as running, Close only wakes it and leaves the descriptors open.
  // That is why the copy of listenFds made below stays valid without holding the mutex during
  // poll.
  Impl::Operation op(*mImpl, kAccept);
  std::vector<int> listeners;
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    listeners = mImpl->listenFds;
  }
  if (listeners.empty())
    Fail(kWrongUse, kAccept, 0, "Accept on a connection that is not listening");
  std::vector<pollfd> fds;
  for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
  // The wake descriptor must stay last: the check after poll looks at back(), and the loop over
  // listeners stops one short of the end.
  fds.push_back({mImpl->wakeFd, POLLIN, 0});
  for (;;) {
    mImpl->ThrowIfClosing(kAccept);
    for (auto& p : fds) p.revents = 0;
    // Waits without a time limit; a new peer or the wake descriptor ends it. SetDeadline's moment
    // is not consulted here.
    int ready = ::poll(fds.data(), nfds_t(fds.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      FailErrno(kIOError, kAccept, errno, "cannot wait for connections");
    }
    // Looked at before the listeners, so a close wins even if a peer is waiting as well.
    if (fds.back().revents != 0) Fail(kClosed, kAccept, 0, "the listening connection was closed");
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // The new connection's own descriptor comes first: when none is left the peer stays
      // queued instead of being taken and dropped.
      std::unique_ptr<CSSLConnection> connection;
      try {
        connection = std::make_unique<CSSLConnection>();
      } catch (const HierarchicalException& e) {
        // Only a shortage is reported as a failed accept, which a caller can retry later. Other
        // exceptions pass through unchanged.
        if (!IsShortage(e.First().error)) throw;
        FailErrno(kIOError, kAccept, e.First().error, "cannot accept a connection");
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
          // Goes on to the next ready listener and, after the last, back to poll. The unused
          // connection object is destroyed on the way.
          continue;
        }
        FailErrno(kIOError, kAccept, error, "cannot accept a connection");
      }
      FdGuard guard(fd);
      SetNoDelay(fd);
      // The child's fields are set without its mutex, as no other thread can know the object
      // before it is returned.
      Impl& child = *connection->mImpl;
      ks_net::NumericAddress peer;
      if (ks_net::FromSockaddr(reinterpret_cast<sockaddr*>(&address), peer, &child.peerPort)) {
        child.peerHost = ks_net::ToText(peer);
        child.hasPeer = true;
      }
      // Takes this connection's mutex itself, so it must not be held here.
      mImpl->ShareServerContext(child);
      child.fd = guard.Release();
      // The caller owns the new connection. Peers on other ready listeners stay queued for the
      // next Accept.
      return connection.release();
    }
  }
}

void CSSLConnection::GetPeerAddress(std::string& host, uint16_t& port) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  if (!mImpl->hasPeer) Fail(kWrongUse, kAddress, 0, "the connection has no peer");
  host = mImpl->peerHost;
  port = mImpl->peerPort;
}

bool CSSLConnection::IsLocalAddress(const std::string& host) {
  ks_net::NumericAddress address;
  // A numeric address is judged directly, without asking the resolver.
  if (ks_net::ParseNumeric(host, address)) return ks_net::IsAddressOfThisMachine(address);
  if (host.empty()) return false;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
  // Every address the name resolves to must be this machine's: one foreign entry makes the answer
  // false, as a connection might go there. A failed lookup is false too.
  bool local = list != nullptr;
  for (addrinfo* entry = list; entry != nullptr && local; entry = entry->ai_next) {
    local =
        ks_net::FromSockaddr(entry->ai_addr, address) && ks_net::IsAddressOfThisMachine(address);
  }
  return local;
}

// Only stores the target. Connect copies it when it starts, so a later change affects the next
// Connect, and StartTLS reads the host for the server name.
void CSSLConnection::SetPeer(const std::string& host, uint16_t port) {
  if (host.empty()) Fail(kWrongUse, kAddress, 0, "no host name was given for the peer");
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  mImpl->targetHost = host;
  mImpl->targetPort = port;
}

void CSSLConnection::Connect(int timeoutSeconds) {
  Impl::Operation op(*mImpl, kConnect, true);
  std::string host;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (mImpl->fd >= 0 || !mImpl->listenFds.empty()) {
      Fail(kWrongUse, kConnect, 0, "Connect on a connection that is already open");
    }
    host = mImpl->targetHost;
    port = mImpl->targetPort;
  }
  if (host.empty()) Fail(kWrongUse, kConnect, 0, "Connect without a peer (SetPeer)");
  const std::string peer = host + " port " + PortText(port);
  // One deadline for all addresses together: with 10 seconds, if the first address refuses after
  // 7, the second has 3. It is set before the name lookup, which uses up time but is not cut short
  // by it.
  Deadline deadline = DeadlineIn(timeoutSeconds);

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string bare = host;
  // getaddrinfo takes an IPv6 address without brackets: "[::1]" has 5 characters, so substr(1, 3)
  // leaves "::1". The size check keeps size() - 2 from going below zero.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  int resolved = ::getaddrinfo(bare.c_str(), PortText(port).c_str(), &hints, &list);
  if (resolved != 0) {
    // The error number here is a getaddrinfo code, not an errno, hence gai_strerror for the text.
    Fail(kNotResolved, kConnect, resolved,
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
    // After EINTR the kernel carries on connecting in the background, just as with EINPROGRESS; a
    // second connect call would fail with EALREADY.
    if (error == EINPROGRESS || error == EINTR) {
      try {
        mImpl->WaitFor(fd, POLLOUT, deadline, kConnect, "the connection to be accepted");
      } catch (HierarchicalException& e) {
        // Gives this call's own timeout a message naming the peer. A passed connection deadline
        // keeps its own error, so callers can tell the two apart.
        if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
          e = HierarchicalException(
              net_error::kClass, kTimeOut, kConnect, 0,
              "no answer from " + peer + " within " + std::to_string(timeoutSeconds) + " s");
        }
        // Throws the object that was assigned to above, because it was caught by reference. A
        // timeout or a Close ends Connect here without trying further addresses.
        throw;
      }
      socklen_t length = sizeof error;
      // Being writable says only that the attempt is over. SO_ERROR tells how it ended: 0 for
      // connected, otherwise the errno of the refusal.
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
    // From here the descriptor belongs to the connection. What an earlier session left behind is
    // cleared under the same lock, so no reader sees the new peer with the old certificate or
    // unread bytes.
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->fd = guard.Release();
    mImpl->hasPeer = known;
    mImpl->peerHost = known ? ks_net::ToText(address) : std::string();
    mImpl->peerPort = peerPort;
    mImpl->peerCertificatePEM.clear();
    mImpl->tlsProtocol.clear();
    mImpl->tlsCipher.clear();
    mImpl->tlsGroup.clear();
    mImpl->in.clear();
    mImpl->inStart = 0;
    return;
  }
  // Reports the failure of the last address tried; earlier ones are lost.
  FailErrno(kRefused, kConnect, lastError, "cannot connect to " + peer);
}
