// What peers that have not logged in can do to a daemon on a loopback port: hold its
// connections (a time to log in, a share of the caps per address), stall inside a
// message, and fill its log.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ConnectionListener.h"
#include "platform/net/NetTestSupport.h"
#include "runtime/CLogFile.h"
#include "server/starter/DaemonTestSupport.h"

namespace {

using namespace daemon_test;
using nettest::RawClient;

// True when the daemon has closed the client's connection (what it sent before is dropped).
bool EndsWithNetworkFailureOf(AdminClient& client) {
  try {
    for (;;) {
      char byte = 0;
      client.Connection().Read(&byte, 1, 5);
    }
  } catch (const HierarchicalException& failure) {
    return failure.FirstIs(KsClassCode("NetC"), 4);
  }
}

class StarterPeerLimitsTest : public ::testing::Test {
 protected:
  void TearDown() override { mDaemon.reset(); }

  // The preferences the daemon reads at start ("key = type:value" lines).
  void SetPreferences(const std::string& lines) {
    const std::string folder = mHome.Root() + "/config/kestrun";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/com.velmordev.KestrunPro.prefs") << lines << "\n";
  }
  void StartDaemon(const std::string& settings = {}) {
    if (!settings.empty()) mHome.WriteSettings(settings);
    mDaemon = std::make_unique<InProcessDaemon>();
    mDaemon->Start();
  }

  // A plain client from that loopback address that has sent the greeting and read the
  // answer.
  std::unique_ptr<RawClient> Greeted(const char* from) {
    auto client = std::make_unique<RawClient>(from, mDaemon->Port());
    EXPECT_TRUE(client->Send(std::string(P::greating) + "\n"));
    EXPECT_EQ(client->ReadLine(kWaitSeconds), P::greatingAnswer);
    EXPECT_EQ(client->ReadLine(kWaitSeconds), "3.2");
    return client;
  }

  size_t LogSize() const {
    std::error_code ignored;
    return size_t(std::filesystem::file_size(mHome.LogPath(), ignored));
  }

  StarterHome mHome;
  std::unique_ptr<InProcessDaemon> mDaemon;
};

// One peer opens 300 connections, greets on each and never logs in. With the default time
// to log in (30 s), as a server runs: beyond its share (64) they are closed at once, the
// others when their time is over, all within 35 s; meanwhile another client is served at
// once, and a logged-in connection stays however long it idles.
TEST_F(StarterPeerLimitsTest, ConnectionsThatNeverLogInAreClosedWhileOthersAreServed) {
  StartDaemon();
  AdminClient administrator;
  administrator.Open(mDaemon->Port());
  ASSERT_TRUE(administrator.Login("admin", kPassword, true).admin);

  const auto start = nettest::Clock::now();
  constexpr int kHeld = 300;
  const int share = ConnectionListener::kMaxConnections / 4;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kHeld; ++i) idle.push_back(Greeted("127.0.0.1"));

  OtherHostClient other(mDaemon->Port(), "127.0.0.2");
  const LoginOutcome login = other.Login("admin", kPassword);
  EXPECT_TRUE(login.logged) << "the other client was not served, error " << login.error;
  EXPECT_LT(nettest::SecondsSince(start), 25.0) << "served only once the idle ones had gone";

  for (int i = share; i < kHeld; ++i) {
    EXPECT_TRUE(idle[size_t(i)]->ClosedWithin(5)) << "connection " << i << " beyond the share";
  }
  for (int i = 0; i < share; ++i) {
    const double left = 35.0 - nettest::SecondsSince(start);
    ASSERT_TRUE(idle[size_t(i)]->ClosedWithin(left)) << "connection " << i << " still open";
  }
  const double took = nettest::SecondsSince(start);
  EXPECT_GE(took, 25.0) << "the connections within the share were closed before their time";
  EXPECT_LT(took, 35.0);

  EXPECT_FALSE(administrator.GetChallenge().empty()) << "the idle administrator was closed";
}

// With a time of 1 s: a connection that has not logged in is closed when it is over,
// whether it is silent or keeps sending bytes of a message; after a login it may idle, but
// a message begun and left unfinished for that long ends it.
TEST_F(StarterPeerLimitsTest, TheTimeToLogInAndTheTimeOfAMessage) {
  SetPreferences("UnauthenticatedTimeout = int:1");
  StartDaemon();
  struct Case {
    const char* label;
    bool login;
    std::function<void(AdminClient&, std::atomic<bool>& stop)> act;  // on its own thread
    bool closed;
  };
  const Case cases[] = {
      {"greeted and silent", false, {}, true},
      {"a header line trickling in before a login", false,
       [](AdminClient& client, std::atomic<bool>& stop) {
         for (const char c : std::string("KSXML 1 0 17 17")) {
           if (stop) return;
           try {
             client.Connection().Write(&c, 1, 5);
           } catch (const HierarchicalException&) {
             return;  // closed
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
         }
       },
       true},
      {"messages one after the other before a login", false,
       [](AdminClient& client, std::atomic<bool>& stop) {
         try {
           while (!stop) {
             client.Send(X::AddElement(nullptr, "NoSuchCommand"));
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
           }
         } catch (const HierarchicalException&) {
         }
       },
       true},
      {"logged in and idle", true, {}, false},
      {"logged in, a header line begun and left", true,
       [](AdminClient& client, std::atomic<bool>&) {
         client.Connection().Write("KSXML 1 0", 9, 5);
       },
       true},
  };
  std::vector<std::unique_ptr<AdminClient>> clients;
  for (const Case& c : cases) {
    auto client = std::make_unique<AdminClient>();
    client->Open(mDaemon->Port());
    if (c.login) {
      EXPECT_TRUE(client->Login("admin", kPassword).logged) << c.label;
    }
    clients.push_back(std::move(client));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> acting;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].act) acting.emplace_back([&, i] { cases[i].act(*clients[i], stop); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  stop = true;
  for (std::thread& thread : acting) thread.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    if (cases[i].closed) {
      EXPECT_TRUE(EndsWithNetworkFailureOf(*clients[i]));
    } else {
      EXPECT_FALSE(clients[i]->GetChallenge().empty());
    }
  }
  EXPECT_EQ(ReadText(mHome.LogPath()).find("EXCEPTION"), std::string::npos);
}

// Junk connections of every kind that the daemon refuses cost its log a few lines a
// minute, not a handful of lines (or a logged failure) each.
TEST_F(StarterPeerLimitsTest, JunkConnectionsCostTheLogABoundedAmount) {
  StartDaemon("<Name>TLS</Name>");  // a settings file: the daemon makes its certificate
  const size_t before = LogSize();
  const std::string startTLS = "<StartTLS/>";
  const std::vector<std::string> junk = {
      "GET / HTTP/1.0\r\n\r\n",                                    // not the greeting
      std::string(P::greating) + "\nhello there\n",                // not a header line
      std::string(P::greating) + "\nKSXML 1 7 16 16\n",            // unknown method
      std::string(P::greating) + "\nKSXML 1 0 1048576 1048576\n",  // over the limit
      std::string(P::greating) + "\nKSXML 1 0 5 5\nhello",         // not XML
      std::string(P::greating) + "\nKSXML 1 0 " + std::to_string(startTLS.size()) + " " +
          std::to_string(startTLS.size()) + "\n" + startTLS + "not a TLS handshake\n",
  };
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& bytes : junk) {
      RawClient client("127.0.0.1", mDaemon->Port());
      client.Send(bytes);
      EXPECT_TRUE(client.ClosedWithin(kWaitSeconds));
    }
  }
  // The starter thread logs what reached its exception queue when an action comes.
  AdminClient nudge;
  nudge.Open(mDaemon->Port());
  EXPECT_FALSE(nudge.GetChallenge().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string log = ReadText(mHome.LogPath());
  EXPECT_EQ(log.find("EXCEPTION"), std::string::npos) << "a peer's junk was logged as a failure";
  EXPECT_LT(LogSize() - before, size_t(CLogFile::kPeerLinesPerMinute) * 150) << log.substr(before);
}

}  // namespace
