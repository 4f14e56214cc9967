// The connection's own deadline (a limit on its whole life that no single call can extend)
// and the wait for the first byte of a message.
#include <atomic>
#include <future>
#include <thread>

#include "NetTestSupport.h"

namespace {

using namespace nettest;

constexpr int kDeadlineError = 1;  // the error field of a time-out the deadline caused

// Every kind of operation ends at the deadline, whatever its own time-out, and whether it
// waits for the peer or the peer keeps it busy.
TEST(Deadline, EndsEveryOperationWhateverItsOwnTimeOut) {
  struct Case {
    const char* label;
    // Runs on the server end while the client does what the case needs; returns when the
    // operation ends.
    std::function<void(ConnectedPair&)> operation;
    // The client's part (may be empty): runs on its own thread until stop is set.
    std::function<void(ConnectedPair&, std::atomic<bool>& stop)> client;
  };
  const Case cases[] = {
      {"ReadLine without a time-out, silent peer",
       [](ConnectedPair& p) {
         std::string line;
         p.server->ReadLine(line, 0, 100);
       },
       {}},
      {"WaitForInput without a time-out", [](ConnectedPair& p) { p.server->WaitForInput(0); }, {}},
      {"Read of a body that trickles in",
       [](ConnectedPair& p) {
         std::string body(1 << 20, '\0');
         p.server->Read(body.data(), body.size(), 10);  // progress would satisfy this
       },
       [](ConnectedPair& p, std::atomic<bool>& stop) {
         while (!stop) {
           Send(*p.client, "x");
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
       }},
      {"ReadLine of lines that keep coming",
       [](ConnectedPair& p) {
         std::string line;
         for (;;) p.server->ReadLine(line, 10, 100);
       },
       [](ConnectedPair& p, std::atomic<bool>& stop) {
         while (!stop) {
           try {
             Send(*p.client, "one more line\n");
           } catch (const HierarchicalException&) {
             return;
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
       }},
      {"Write to a peer that never reads",
       [](ConnectedPair& p) {
         const std::string block(1 << 20, 'w');
         for (;;) p.server->Write(block.data(), block.size(), 10);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectedPair pair = Connect();
    std::atomic<bool> stop{false};
    std::thread client;
    if (c.client) client = std::thread([&] { c.client(pair, stop); });
    const auto start = Clock::now();
    pair.server->SetDeadline(1);
    const HierarchicalException failure = Thrown([&] { c.operation(pair); });
    const double took = SecondsSince(start);
    stop = true;
    if (client.joinable()) client.join();
    EXPECT_TRUE(failure.FirstIs(kNetC, 3)) << failure.what();
    EXPECT_EQ(failure.First().error, kDeadlineError) << failure.what();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    // And everything after it fails at once.
    EXPECT_TRUE(Thrown([&] { pair.server->WaitForInput(0); }).FirstIs(kNetC, 3));
  }
}

TEST(Deadline, ClearedDuringAWaitLetsTheWaitGoOn) {
  ConnectedPair pair = Connect();
  pair.server->SetDeadline(1);
  auto reader = std::async(std::launch::async, [&] {
    std::string line;
    pair.server->ReadLine(line, 0, 100);
    return line;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pair.server->ClearDeadline();  // as a login on another thread does
  // Past the old deadline the read still waits, and gets the line sent afterwards.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  Send(*pair.client, "after the deadline\n");
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "after the deadline");
}

TEST(Deadline, OwnTimeOutsKeepTheirOwnFailure) {
  ConnectedPair pair = Connect();
  pair.server->SetDeadline(30);
  const HierarchicalException failure = Thrown([&] {
    std::string line;
    pair.server->ReadLine(line, 1, 100);
  });
  EXPECT_TRUE(failure.FirstIs(kNetC, 3));
  EXPECT_EQ(failure.First().error, 0) << "the call's own time-out, not the deadline";
}

TEST(WaitForInput, WaitsForTheFirstByteAndLeavesItForTheReads) {
  ConnectedPair pair = Connect();
  EXPECT_TRUE(Thrown([&] { pair.server->WaitForInput(1); }).FirstIs(kNetC, 3));
  auto waiter = std::async(std::launch::async, [&] { pair.server->WaitForInput(0); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  Send(*pair.client, "K");
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  waiter.get();
  pair.server->WaitForInput(1);  // already there: returns at once
  Send(*pair.client, "SXML 1\nrest");
  std::string line;
  pair.server->ReadLine(line, 1, 100);
  EXPECT_EQ(line, "KSXML 1");
  char rest[4] = {};
  pair.server->Read(rest, sizeof rest, 1);
  EXPECT_EQ(std::string(rest, 4), "rest");

  pair.client->Close();
  EXPECT_TRUE(Thrown([&] { pair.server->WaitForInput(0); }).FirstIs(kNetC, 4));
}

TEST(WaitForInput, CloseFromAnotherThreadEndsIt) {
  ConnectedPair pair = Connect();
  auto waiter =
      std::async(std::launch::async, [&] { return Thrown([&] { pair.server->WaitForInput(0); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pair.server->Close();
  ASSERT_EQ(waiter.wait_for(kPromptly + std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_TRUE(waiter.get().FirstIs(kNetC, 7));
}

}  // namespace
