// The connection itself: its life, its waits, its reads and writes, its deadline and
// Close. Sockets are in CSSLConnectionSockets.cpp, TLS in CSSLConnectionTLS.cpp.
#include "net/CSSLConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/HierarchicalException.h"
#include "net/CSSLConnectionImpl.h"

using namespace net_error;
using namespace ks_net;

namespace {

// Moves bytes over a non-blocking socket and keeps each wait interruptible. A public call first
// registers an Operation, then works through ReadSome or WriteAll, which try the socket and fall
// back on WaitFor when it is not ready. WaitFor polls the socket together with an eventfd that
// closing makes readable, and heeds both the call's time-out and the connection's own deadline.
// Closing only marks and wakes; descriptors are released once no Operation is left. Bytes read
// ahead stay in a buffer that ReadLine, Read and WaitForInput share.
constexpr size_t kReadChunk = 16 * 1024;

// Milliseconds for poll: -1 without a deadline, 0 once it has passed.
int PollMs(const Deadline& deadline) {
  if (!deadline) return -1;
  // Rounded up, so that 0.4 ms left gives 1 and not 0; rounding down would make the caller's loop
  // spin through the last fraction of a millisecond.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // INT_MAX milliseconds is almost 25 days. A longer wait is cut there, poll returns with nothing
  // ready, and WaitFor goes round again.
  return left > INT_MAX ? INT_MAX : int(left);
}

}  // namespace

namespace ks_net {

// Does not return, and the checks in this code count on that: what follows a failed test runs only
// when the test passed.
void Fail(int32_t what, int32_t when, int32_t error, const std::string& name) {
  throw HierarchicalException(net_error::kClass, what, when, error, name);
}

void FailErrno(int32_t what, int32_t when, int error, const std::string& doing) {
  Fail(what, when, error, doing + ": " + std::strerror(error));
}

// Resetting the caller's variable to -1 makes a second call do nothing; otherwise it could close
// an unrelated descriptor that had been given the same number.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace ks_net

// The caller holds mutex. Two marks are set: closing is read under the mutex, closingFlag without
// it. The eventfd is not drained by the waiters, so it stays readable and wakes all of them, not
// just the first.
void CSSLConnection::Impl::WakeWaitersLocked() {
  closing = true;
  closingFlag = true;
  uint64_t one = 1;
  // The counter only has to become non-zero; a full counter is already readable.
  (void)!::write(wakeFd, &one, sizeof one);
}

// Runs with mutex held and no operation active. It may run again on a released connection, as the
// destructor does, because closed descriptors are already -1 and the list is empty.
void CSSLConnection::Impl::ReleaseLocked() {
  ReleaseTLSLocked();
  tls = false;
  sslFatal = false;
  CloseFd(fd);
  for (int& listener : listenFds) CloseFd(listener);
  listenFds.clear();
}

void CSSLConnection::Impl::RequestClose() {
  std::lock_guard<std::mutex> lock(mutex);
  WakeWaitersLocked();
  // With an operation still active the release is left to the last Operation's destructor. Closing
  // the descriptor under a thread that uses it could let the system reuse the number and lead that
  // thread to a foreign socket.
  if (activeOps == 0) ReleaseLocked();
}

// Locks mutex itself, so it must not be called with the mutex held.
std::string CSSLConnection::Impl::PeerText() {
  std::lock_guard<std::mutex> lock(mutex);
  if (hasPeer) return peerHost + " port " + PortText(peerPort);
  if (!targetHost.empty()) return targetHost + " port " + PortText(targetPort);
  return "the peer";
}

void CSSLConnection::Impl::ThrowIfClosing(int32_t when) {
  if (closingFlag.load()) Fail(kClosed, when, 0, "the connection was closed");
}

CSSLConnection::Impl::Deadline CSSLConnection::Impl::ConnectionDeadline() const {
  const Clock::rep ticks = deadlineTicks.load();
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

// Closing is tested first, so a connection that is both closed and past its deadline reports
// kClosed. The error kDeadlineError sets the connection's own deadline apart from a call's
// time-out.
void CSSLConnection::Impl::ThrowIfDone(int32_t when) {
  ThrowIfClosing(when);
  if (Expired(ConnectionDeadline())) {
    Fail(kTimeOut, when, kDeadlineError,
         "the time allowed for the connection with " + PeerText() + " has run out");
  }
}

void CSSLConnection::Impl::WaitFor(int waitFd, short events, const Deadline& deadline, int32_t when,
                                   const char* waitingFor) {
  pollfd fds[2] = {{waitFd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    ThrowIfDone(when);
    if (Expired(deadline)) {
      Fail(kTimeOut, when, 0, std::string("time-out waiting for ") + waitingFor);
    }
    const Deadline own = ConnectionDeadline();
    // The nearer of the two limits: with 30 s left for the call and 10 s for the connection, the
    // connection's is used. Without either, the result is empty and poll waits without limit.
    const Deadline& first = !own || (deadline && *deadline < *own) ? deadline : own;
    // A result of 0 is not treated as a time-out here; the checks at the top of the loop decide
    // which limit, if any, has passed.
    int ready = ::poll(fds, 2, PollMs(first));
    if (ready < 0) {
      if (errno == EINTR) continue;
      FailErrno(kIOError, when, errno, "cannot wait on the connection");
    }
    // Tested before the socket, so closing wins when both are ready.
    if (fds[1].revents != 0) Fail(kClosed, when, 0, "the connection was closed");
    // Any event counts, also POLLERR or POLLHUP: the caller's next socket call then reports the
    // actual error.
    if (ready > 0 && fds[0].revents != 0) return;
  }
}

// Returns between 1 and length bytes, as soon as some are there. length must not be 0, because
// recv would then return 0, which is taken here for the peer's closing.
size_t CSSLConnection::Impl::ReadSome(char* data, size_t length, const Deadline& deadline,
                                      int32_t when) {
  if (ssl != nullptr) return ReadSomeTLS(data, length, deadline, when);
  for (;;) {
    ThrowIfDone(when);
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

void CSSLConnection::Impl::WriteAll(const char* data, size_t length, const Deadline& deadline) {
  if (ssl != nullptr) return WriteAllTLS(data, length, deadline);
  size_t done = 0;
  while (done < length) {
    ThrowIfDone(kWrite);
    // The kernel may take only part of the data, hence the running offset. MSG_NOSIGNAL turns a
    // SIGPIPE, which would by default end the process, into the EPIPE handled below.
    ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(fd, POLLOUT, deadline, kWrite, "room to send to the peer");
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) {
      Fail(kPeerClosed, kWrite, errno, PeerText() + " closed the connection");
    }
    FailErrno(kIOError, kWrite, errno, "cannot send to " + PeerText());
  }
}

// Erasing moves the remaining bytes, so it is put off until 16384 used bytes have gathered or the
// buffer is used up. With 100 of 500 bytes used nothing moves; with 500 of 500 the buffer is just
// cleared.
void CSSLConnection::Impl::Compact() {
  if (inStart == in.size()) {
    in.clear();
    inStart = 0;
  } else if (inStart >= kReadChunk) {
    in.erase(0, inStart);
    inStart = 0;
  }
}

CSSLConnection::Impl::Operation::Operation(Impl& impl, int32_t when, bool reopen) : mImpl(impl) {
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (impl.closing) {
    // Reopening has to wait until the earlier operations have left, since clearing the marks
    // sooner could hide the close from them. A throw here comes before the count is raised, and
    // the destructor does not run, so the count stays balanced.
    if (!reopen || impl.activeOps != 0) {
      Fail(kClosed, when == kAccept ? kAcceptClosed : when, 0, "the connection is closed");
    }
    // Reading sets the eventfd's counter back to zero; left readable, it would make each later
    // WaitFor fail with kClosed.
    uint64_t count = 0;
    (void)!::read(impl.wakeFd, &count, sizeof count);
    impl.closing = false;
    impl.closingFlag = false;
  }
  ++impl.activeOps;
}

CSSLConnection::Impl::Operation::~Operation() {
  std::lock_guard<std::mutex> lock(mImpl.mutex);
  // The last operation to leave carries out a release that RequestClose had to put off, then wakes
  // the destructor waiting on idle.
  if (--mImpl.activeOps == 0) {
    if (mImpl.closing) mImpl.ReleaseLocked();
    mImpl.idle.notify_all();
  }
}

CSSLConnection::CSSLConnection() : mImpl(new Impl) {
  mImpl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mImpl->wakeFd < 0) {
    // errno is saved before delete can change it. The delete is needed because a constructor that
    // throws gets no destructor call.
    int error = errno;
    delete mImpl;
    FailErrno(kIOError, kAddress, error, "cannot make a connection (eventfd)");
  }
}

CSSLConnection::~CSSLConnection() {
  {
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    mImpl->WakeWaitersLocked();
    // Waits for running calls to leave, as they still use mImpl. The wake-up before it ends their
    // waits, which may have no limit of their own.
    mImpl->idle.wait(lock, [this] { return mImpl->activeOps == 0; });
    mImpl->ReleaseLocked();
    mImpl->FreeServerContextLocked();
  }
  CloseFd(mImpl->wakeFd);
  delete mImpl;
}

void CSSLConnection::ReadLine(std::string& line, int timeoutSeconds, int maxLength) {
  Impl::Operation op(*mImpl, kRead);
  Impl& impl = *mImpl;
  if (maxLength <= 0) Fail(kWrongUse, kRead, 0, "ReadLine needs a positive maximum length");
  if (impl.fd < 0) Fail(kWrongUse, kRead, 0, "ReadLine on a connection that is not open");
  Deadline deadline = DeadlineIn(timeoutSeconds);
  const size_t limit = size_t(maxLength);
  size_t scanned = 0;  // bytes after inStart known to hold no line end
  for (;;) {
    // The search resumes after the bytes already scanned, so a line that arrives in many small
    // pieces is not searched from its start each time.
    size_t end = impl.in.find('\n', impl.inStart + scanned);
    if (end != std::string::npos) {
      size_t stop = end;
      if (stop > impl.inStart && impl.in[stop - 1] == '\r') --stop;
      // Needed besides the check further down, because an overlong line may arrive together with
      // its end in one chunk.
      if (stop - impl.inStart > limit) {
        Fail(kLineTooLong, kRead, maxLength,
             "a line from " + impl.PeerText() + " is longer than " + std::to_string(maxLength) +
                 " bytes");
      }
      line.assign(impl.in, impl.inStart, stop - impl.inStart);
      impl.inStart = end + 1;
      impl.Compact();
      return;
    }
    // With maxLength 10, 11 bytes without a line end still allow another read, and 12 fail.
    scanned = impl.in.size() - impl.inStart;
    // One more byte may be the '\r' of a line of exactly maxLength bytes.
    if (scanned > limit + 1) {
      Fail(kLineTooLong, kRead, maxLength,
           "a line from " + impl.PeerText() + " is longer than " + std::to_string(maxLength) +
               " bytes");
    }
    char chunk[kReadChunk];
    size_t got = 0;
    try {
      got = impl.ReadSome(chunk, sizeof chunk, deadline, kRead);
    } catch (HierarchicalException& e) {
      // Assigning through the reference changes the exception in flight, so the bare throw below
      // sends the new text. The connection's own deadline passes unchanged, for callers that tell
      // the two apart.
      if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
        e = HierarchicalException(net_error::kClass, kTimeOut, kRead, 0,
                                  "no complete line from " + impl.PeerText() + " within " +
                                      std::to_string(timeoutSeconds) + " s");
      } else if (e.First().what == kPeerClosed && scanned > 0) {
        e = HierarchicalException(
            net_error::kClass, kPeerClosed, kRead, e.First().error,
            impl.PeerText() + " closed the connection in the middle of a line");
      }
      throw;
    }
    impl.in.append(chunk, got);
  }
}

void CSSLConnection::Read(void* data, size_t length, int timeoutSeconds) {
  Impl::Operation op(*mImpl, kRead);
  Impl& impl = *mImpl;
  if (length == 0) return;
  if (data == nullptr) Fail(kWrongUse, kRead, 0, "Read into no buffer");
  if (impl.fd < 0) Fail(kWrongUse, kRead, 0, "Read on a connection that is not open");
  Deadline deadline = DeadlineIn(timeoutSeconds);
  char* out = static_cast<char*>(data);
  // Takes what is read ahead first, to keep the stream in order; the rest goes straight into the
  // caller's buffer. After a failure the bytes already taken are not put back.
  size_t buffered = std::min(length, impl.in.size() - impl.inStart);
  std::memcpy(out, impl.in.data() + impl.inStart, buffered);
  impl.inStart += buffered;
  impl.Compact();
  size_t done = buffered;
  try {
    while (done < length) done += impl.ReadSome(out + done, length - done, deadline, kRead);
  } catch (HierarchicalException& e) {
    if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
      e = HierarchicalException(net_error::kClass, kTimeOut, kRead, 0,
                                "only " + std::to_string(done) + " of " + std::to_string(length) +
                                    " bytes from " + impl.PeerText() + " within " +
                                    std::to_string(timeoutSeconds) + " s");
    }
    throw;
  }
}

void CSSLConnection::Write(const char* data, size_t length, int timeoutSeconds) {
  Impl::Operation op(*mImpl, kWrite);
  if (length == 0) return;
  if (data == nullptr) Fail(kWrongUse, kWrite, 0, "Write from no buffer");
  if (mImpl->fd < 0) Fail(kWrongUse, kWrite, 0, "Write on a connection that is not open");
  try {
    // One deadline covers the whole block, however many sends it takes.
    mImpl->WriteAll(data, length, DeadlineIn(timeoutSeconds));
  } catch (HierarchicalException& e) {
    if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
      e = HierarchicalException(
          net_error::kClass, kTimeOut, kWrite, 0,
          mImpl->PeerText() + " took no data for " + std::to_string(timeoutSeconds) + " s");
    }
    throw;
  }
}

void CSSLConnection::WaitForInput(int timeoutSeconds) {
  Impl::Operation op(*mImpl, kRead);
  Impl& impl = *mImpl;
  if (impl.fd < 0) Fail(kWrongUse, kRead, 0, "WaitForInput on a connection that is not open");
  // Bytes read ahead count as input; waiting on the socket here could block although a message is
  // already buffered.
  if (impl.inStart < impl.in.size()) return;
  char chunk[kReadChunk];
  size_t got = 0;
  try {
    got = impl.ReadSome(chunk, sizeof chunk, DeadlineIn(timeoutSeconds), kRead);
  } catch (HierarchicalException& e) {
    if (e.First().what == kTimeOut && e.First().error != kDeadlineError) {
      e = HierarchicalException(
          net_error::kClass, kTimeOut, kRead, 0,
          "nothing from " + impl.PeerText() + " within " + std::to_string(timeoutSeconds) + " s");
    }
    throw;
  }
  impl.Compact();
  impl.in.append(chunk, got);
}

void CSSLConnection::SetDeadline(int seconds) {
  // Zero or negative seconds put the deadline at the present moment, so the next check fails.
  const auto moment = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  // A tick count of 0 stands for none; the steady clock never reads 0 in practice.
  mImpl->deadlineTicks = std::max<Clock::rep>(moment.time_since_epoch().count(), 1);
}

void CSSLConnection::ClearDeadline() { mImpl->deadlineTicks = 0; }

void CSSLConnection::Close() { mImpl->RequestClose(); }

// Turns false again when an operation reopens the connection.
bool CSSLConnection::IsClosing() const { return mImpl->closingFlag.load(); }

void CSSLConnection::Abort(CThread*) { mImpl->RequestClose(); }
