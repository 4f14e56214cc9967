// Shared helpers of the connection tests: connected pairs over loopback, exception capture
// and the time allowances of normal and ThreadSanitizer builds.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/HierarchicalException.h"
#include "net/CSSLConnection.h"

namespace nettest {

constexpr uint32_t kNetC = KsClassCode("NetC");
constexpr uint32_t kCert = KsClassCode("cert");

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTSan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderTSan = true;
#else
constexpr bool kUnderTSan = false;
#endif
#else
constexpr bool kUnderTSan = false;
#endif

// How soon a Close from another thread must end a wait: the mechanism is immediate, the
// allowance only covers scheduling on a loaded machine.
constexpr std::chrono::milliseconds kPromptly{kUnderTSan ? 1000 : 100};

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The exception f throws; a test failure (and an empty exception) when it throws none.
inline HierarchicalException Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const HierarchicalException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception was thrown";
  return HierarchicalException();
}

struct ConnectedPair {
  std::unique_ptr<CSSLConnection> listener = std::make_unique<CSSLConnection>();
  std::unique_ptr<CSSLConnection> client = std::make_unique<CSSLConnection>();
  std::unique_ptr<CSSLConnection> server;
  uint16_t port = 0;
};

// A listener on a free loopback port, a client connected to it and the accepted end.
inline ConnectedPair Connect(bool acceptRemote = false, const char* host = "127.0.0.1") {
  ConnectedPair pair;
  pair.port = pair.listener->Listen(acceptRemote, 0, 0, 5);
  pair.client->SetPeer(host, pair.port);
  pair.client->Connect(10);
  pair.server.reset(pair.listener->Accept());
  EXPECT_NE(pair.server, nullptr);
  return pair;
}

inline void Send(CSSLConnection& connection, const std::string& text) {
  connection.Write(text.data(), text.size(), 10);
}

// A client on a plain socket that speaks from a loopback address of its choice (127.0.0.x),
// so that a server sees several peer hosts on one machine; the connection class does not
// choose its source address.
class RawClient {
 public:
  RawClient(const char* from, uint16_t port) {
    mSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mSocket < 0) throw std::runtime_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    if (::bind(mSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(mSocket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      ::close(mSocket);
      throw std::runtime_error(std::string("connect from ") + from);
    }
  }
  ~RawClient() { ::close(mSocket); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server has closed the connection (or reset it).
  bool Send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t sent = ::send(mSocket, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += size_t(sent);
    }
    return true;
  }
  // The next line without its end; empty with closed set when the server closed first, or
  // when nothing came within seconds.
  std::string ReadLine(double seconds, bool* closed = nullptr) {
    std::string line;
    if (closed) *closed = false;
    for (;;) {
      char c = 0;
      const int got = Receive(&c, seconds);
      if (got <= 0) {
        if (closed) *closed = got < 0;
        return std::string();
      }
      if (c == '\n') return line;
      line += c;
    }
  }
  // True when the server closes the connection within seconds; what it sends first is
  // read and dropped.
  bool ClosedWithin(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      char buffer[4096];
      const int got = Receive(buffer, left, sizeof buffer);
      if (got < 0) return true;
    }
  }
  int Descriptor() const { return mSocket; }

 private:
  // Bytes read (1 or more), 0 when nothing came within seconds, -1 when the server closed
  // or reset the connection.
  int Receive(char* into, double seconds, size_t size = 1) {
    pollfd wanted{mSocket, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, int(seconds * 1000));
    if (ready <= 0) return 0;
    const ssize_t got = ::recv(mSocket, into, size, 0);
    return got > 0 ? int(got) : -1;
  }

  int mSocket = -1;
};

}  // namespace nettest
