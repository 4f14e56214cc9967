/*
 * Checks, over a loopback connection on one thread, that KsAcceptIndexer returns a connection for
 * a peer already waiting and null when none comes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "foundation/LaunchedProgram.h"
#include "net/CSSLConnection.h"
#include "runtime/CLogFile.h"

namespace {

TEST(CrawlerAcceptTest, TakesTheIndexerThatComesAndGivesUpOnOneThatDoesNot) {
  CLogFile log;  // closed: nothing is logged
  CSSLConnection listener;
  const uint16_t port = listener.Listen(false, 0, 0, 1);

  CSSLConnection indexer;
  indexer.SetPeer("127.0.0.1", port);
  indexer.Connect(5);
  std::unique_ptr<CSSLConnection> peer(KsAcceptIndexer(listener, 30, log));
  ASSERT_NE(peer, nullptr);

  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<CSSLConnection> none(KsAcceptIndexer(listener, 1, log));
  EXPECT_EQ(none, nullptr);
  // The lower bound shows that the one-second wait really took place; 900 ms leaves slack for
  // timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace
