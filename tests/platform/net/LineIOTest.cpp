/*
 * Runs line and block transfers over a freshly connected client and server, checking both the
 * bytes delivered and the kind of failure raised. ReadLine and Read are exercised on the same
 * stream, because bytes fetched while looking for a line end must still reach the next call in
 * order. Calls expected to fail go through Thrown, and the number given to FirstIs tells the
 * outcomes apart: 3 a time-out, 4 a peer that closed, 6 an overlong line, 7 a local close, 10
 * misuse. Where one side may block, the other runs on its own thread and has to be released before
 * the test waits for it.
 */
#include <atomic>
#include <future>
#include <thread>

#include "NetTestSupport.h"

namespace {

using namespace nettest;

constexpr int kLong = 10;  // a time-out that a passing test never reaches

TEST(ReadLine, SplitsAtLineEnds) {
  struct Case {
    const char* label;
    std::string sent;
    // Counts the content without its line end: 16 x's plus CR and LF are 18 bytes on the wire, yet
    // they pass with a limit of 16.
    int maxLength;
    std::vector<std::string> lines;
  } cases[] = {
      {"LF", "one\n", 100, {"one"}},
      {"CRLF", "one\r\n", 100, {"one"}},
      {"several in one write", "a\r\nb\nc\n", 100, {"a", "b", "c"}},
      {"empty lines", "\n\r\n", 100, {"", ""}},
      {"CR inside a line stays", "a\rb\n", 100, {"a\rb"}},
      {"zero byte inside a line", std::string("a\0b\n", 4), 100, {std::string("a\0b", 3)}},
      {"exactly maxLength, LF", std::string(16, 'x') + "\n", 16, {std::string(16, 'x')}},
      {"exactly maxLength, CRLF", std::string(16, 'x') + "\r\n", 16, {std::string(16, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new pair for each case, so that unread bytes of one cannot turn up in the next.
    ConnectedPair pair = Connect();
    Send(*pair.client, c.sent);
    for (const auto& expected : c.lines) {
      // The old content has to be replaced, not appended to. With an empty line expected, an
      // untouched string would show up here as well.
      std::string line = "left over";
      pair.server->ReadLine(line, kLong, c.maxLength);
      EXPECT_EQ(line, expected);
    }
  }
}

TEST(ReadLine, LineArrivingBitByBitIsJoined) {
  ConnectedPair pair = Connect();
  auto sender = std::async(std::launch::async, [&] {
    // The second chunk ends between CR and LF, and the third brings that LF together with the
    // start of the next line. The CR must therefore be held back until its LF arrives, and "next"
    // kept for the second call.
    for (const char* chunk : {"par", "tial\r", "\nnext", "\n"}) {
      Send(*pair.client, chunk);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  std::string first, second;
  pair.server->ReadLine(first, kLong, 100);
  pair.server->ReadLine(second, kLong, 100);
  sender.get();
  EXPECT_EQ(first, "partial");
  EXPECT_EQ(second, "next");
}

TEST(ReadLine, LineLongerThanMaxLengthThrows) {
  struct Case {
    const char* label;
    std::string sent;
  } cases[] = {
      {"one byte too many, LF", std::string(17, 'x') + "\n"},
      {"one byte too many, CRLF", std::string(17, 'x') + "\r\n"},
      // Without bounded buffering this would wait for a line end and time out instead.
      {"no line end at all", std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectedPair pair = Connect();
    // The megabyte may not fit the socket buffers once the reader stops at its limit, so sending
    // it on the test's own thread could block before ReadLine is even called.
    auto sender = std::async(std::launch::async, [&] {
      try {
        Send(*pair.client, c.sent);
      } catch (const HierarchicalException&) {
        // The reader closes once it gives up, which may cut the long send short.
      }
    });
    std::string line;
    HierarchicalException e = Thrown([&] { pair.server->ReadLine(line, 5, 16); });
    EXPECT_TRUE(e.FirstIs(kNetC, 6)) << e.what();
    // Both ends are closed before the wait below, which ends a send that is still blocked.
    pair.server->Close();
    pair.client->Close();
    sender.wait();
  }
}

TEST(ReadLine, TimeOutCountsForTheWholeLine) {
  ConnectedPair pair = Connect();
  std::atomic<bool> stop{false};
  // A byte every 100 ms keeps each read short; only a time-out for the whole line ends it.
  auto dripper = std::async(std::launch::async, [&] {
    while (!stop) {
      Send(*pair.client, "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  Clock::time_point start = Clock::now();
  std::string line;
  // At one byte per 100 ms about 10 bytes arrive within the second allowed, far from the limit of
  // 1000, so the length check cannot end the call first.
  HierarchicalException e = Thrown([&] { pair.server->ReadLine(line, 1, 1000); });
  double elapsed = SecondsSince(start);
  // Has to come before get(), since the sender loops until it sees the flag.
  stop = true;
  dripper.get();
  EXPECT_TRUE(e.FirstIs(kNetC, 3)) << e.what();
  EXPECT_GE(elapsed, 0.99);
  EXPECT_LT(elapsed, 15.0);
}

// An unfinished line is never handed out as if it were whole, even when just the LF is missing.
// Data sent before the close still counts: "abc\n" yields one line, and the failure comes with the
// call after it.
TEST(ReadLine, PeerClosingThrows) {
  struct Case {
    const char* label;
    std::string sent;
    int completeLines;
  } cases[] = {
      {"nothing sent", "", 0},
      {"half a line", "abc", 0},
      {"line without its LF", "abc\r", 0},
      {"after a whole line", "abc\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectedPair pair = Connect();
    if (!c.sent.empty()) Send(*pair.client, c.sent);
    pair.client->Close();
    std::string line;
    for (int i = 0; i < c.completeLines; ++i) pair.server->ReadLine(line, kLong, 100);
    HierarchicalException e = Thrown([&] { pair.server->ReadLine(line, kLong, 100); });
    EXPECT_TRUE(e.FirstIs(kNetC, 4)) << e.what();
  }
}

TEST(ReadLine, BadUseThrows) {
  ConnectedPair pair = Connect();
  std::string line;
  // A limit of zero is refused as misuse rather than treated as "no limit" or left to time out.
  EXPECT_TRUE(Thrown([&] { pair.server->ReadLine(line, 1, 0); }).FirstIs(kNetC, 10));
  CSSLConnection unconnected;
  EXPECT_TRUE(Thrown([&] { unconnected.ReadLine(line, 1, 10); }).FirstIs(kNetC, 10));
}

TEST(Read, TakesBytesReadAheadByReadLineFirst) {
  ConnectedPair pair = Connect();
  std::string block(300000, '\0');
  // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats. That
  // includes zero and, at i = 1, 1 * 7 + 3 = 10, a line feed: Read must pass them on like any
  // other byte.
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7 + 3);
  auto sender = std::async(std::launch::async,
                           [&] { Send(*pair.client, "HELLO\r\nWORLD" + block + "tail\n"); });
  std::string line;
  pair.server->ReadLine(line, kLong, 100);
  EXPECT_EQ(line, "HELLO");
  char word[5];
  pair.server->Read(word, sizeof word, kLong);
  EXPECT_EQ(std::string(word, sizeof word), "WORLD");
  std::string got(block.size(), '\0');
  pair.server->Read(got.data(), got.size(), kLong);
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
  EXPECT_TRUE(got == block);
  // Finding "tail" intact shows that Read took exactly the count asked for and that line reading
  // can resume after it.
  pair.server->ReadLine(line, kLong, 100);
  EXPECT_EQ(line, "tail");
  sender.get();
}

TEST(Read, ShortDataTimesOutAndPeerCloseThrows) {
  ConnectedPair pair = Connect();
  Send(*pair.client, "abc");
  char buffer[10];
  Clock::time_point start = Clock::now();
  HierarchicalException e = Thrown([&] { pair.server->Read(buffer, sizeof buffer, 1); });
  double elapsed = SecondsSince(start);
  EXPECT_TRUE(e.FirstIs(kNetC, 3)) << e.what();
  EXPECT_GE(elapsed, 0.99);
  EXPECT_LT(elapsed, 15.0);

  pair.client->Close();
  // At most the three bytes sent earlier can be available, so the request for ten ends with the
  // peer's close.
  EXPECT_TRUE(Thrown([&] { pair.server->Read(buffer, sizeof buffer, kLong); }).FirstIs(kNetC, 4));
}

TEST(Write, ToAPeerThatClosedThrowsInsteadOfSIGPIPE) {
  ConnectedPair pair = Connect();
  pair.server->Close();
  const std::string block(64 * 1024, 'z');
  HierarchicalException e = Thrown([&] {
    // The first sends can succeed, as the kernel accepts data before it learns that the peer is
    // gone. Repeating with short pauses gives that news time to arrive; a SIGPIPE left at its
    // default action would end the whole test program.
    for (int i = 0; i < 200; ++i) {
      Send(*pair.client, block);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_TRUE(e.FirstIs(kNetC, 4)) << e.what();
}

TEST(Write, PeerThatDoesNotReadTimesOut) {
  ConnectedPair pair = Connect();
  const std::string flood(64 << 20, 'f');  // more than both socket buffers hold
  Clock::time_point start = Clock::now();
  HierarchicalException e = Thrown([&] { pair.client->Write(flood.data(), flood.size(), 1); });
  double elapsed = SecondsSince(start);
  EXPECT_TRUE(e.FirstIs(kNetC, 3)) << e.what();
  EXPECT_GE(elapsed, 0.99);
  EXPECT_LT(elapsed, 15.0);
}

TEST(Waits, CloseFromAnotherThreadEndsThemAtOnce) {
  static const std::string flood(64 << 20, 'f');
  struct Case {
    const char* label;
    // A plain function pointer suffices because the lambdas capture nothing; flood is static so
    // that the Write case can use it without a capture.
    void (*wait)(ConnectedPair&);
  } cases[] = {
      {"ReadLine",
       [](ConnectedPair& p) {
         std::string line;
         // A time-out of 0 sets no limit here, so only the Close can end the wait.
         p.server->ReadLine(line, 0, 100);
       }},
      {"Read",
       [](ConnectedPair& p) {
         char buffer[4];
         p.server->Read(buffer, sizeof buffer, 0);
       }},
      {"Write", [](ConnectedPair& p) { p.server->Write(flood.data(), flood.size(), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectedPair pair = Connect();
    auto waiter = std::async(std::launch::async, [&] {
      HierarchicalException e = Thrown([&] { c.wait(pair); });
      // The time is taken on the waiting thread, so a delay in waking the test's thread does not
      // count.
      return std::make_pair(e, Clock::now());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point closed = Clock::now();
    pair.server->Close();
    auto [e, returned] = waiter.get();
    EXPECT_TRUE(e.FirstIs(kNetC, 7)) << e.what();
    EXPECT_LT(returned - closed, kPromptly);
    // Closed for good: the next call fails at once too.
    EXPECT_TRUE(Thrown([&] { c.wait(pair); }).FirstIs(kNetC, 7));
  }
}

}  // namespace
