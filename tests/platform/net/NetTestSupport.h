// Shared helpers of the connection tests: connected pairs over loopback, exception capture
// and the time allowances of normal and ThreadSanitizer builds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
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

}  // namespace nettest
