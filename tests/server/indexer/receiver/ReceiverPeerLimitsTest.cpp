// What one query client can hold of the indexer: a connection that has not logged in (or,
// on an index that asks for no login, asked anything) within its time, a message left
// unfinished, and the replies of a client that never reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/indexer/QueryClient.h"
#include "server/indexer/QueryServerFixture.h"
#include "xml/XMLTreeHolder.h"

namespace {

using namespace query_fixture;

// A user of the index, so that the index asks for a login (LoginType 2).
void AddUser(StarterSettings& settings) {
  StarterSettings::User user;
  user.UID = 1;
  user.Name = "alice";
  user.PasswordHashSHA3_512 = "not used by these tests";
  settings.Users.push_back(user);
  settings.SearchSourceWithID(kSourceID)->UserUIDs = {1};
}

// The receiver of the connection opened last: the one not in before.
KestrunCommandReceiver* NewReceiver(QueryIndexer& server,
                                    const std::set<KestrunCommandReceiver*>& before) {
  KestrunCommandReceiver* found = nullptr;
  EXPECT_TRUE(WaitUntil([&] {
    server.ForEachReceiver([&](KestrunCommandReceiver& receiver) {
      if (!before.count(&receiver)) found = &receiver;
    });
    return found != nullptr;
  }));
  return found;
}

std::set<KestrunCommandReceiver*> Receivers(QueryIndexer& server) {
  std::set<KestrunCommandReceiver*> all;
  server.ForEachReceiver([&](KestrunCommandReceiver& receiver) { all.insert(&receiver); });
  return all;
}

// With a time of 1 s, for each kind of index: which connections the indexer closes and
// which may stay.
TEST(ReceiverPeerLimits, TheTimeToLogInAndTheTimeOfAMessage) {
  enum class Step { Nothing, Login, QueryDocument, HeaderBegun, LoginAndHeaderBegun };
  struct Case {
    const char* label;
    Step step;
    bool closedWhenLoginAsked;  // an index with users
    bool closedWhenOpen;        // an index that asks for no login
  };
  const Case cases[] = {
      {"greeted and silent", Step::Nothing, true, true},
      {"logged in and idle", Step::Login, false, false},
      {"asked for the index information, then idle", Step::QueryDocument, true, false},
      {"a header line begun and left", Step::HeaderBegun, true, true},
      {"logged in, a header line begun and left", Step::LoginAndHeaderBegun, true, true},
  };
  for (const bool asksLogin : {true, false}) {
    SCOPED_TRACE(asksLogin ? "index with users" : "index open to all");
    QueryIndexer::Options options;
    options.preferences = "UnauthenticatedTimeout = int:1";
    if (asksLogin) options.fillSettings = AddUser;
    QueryIndexer server(options);
    std::vector<std::unique_ptr<QueryClient>> clients;
    for (const Case& c : cases) {
      const auto before = Receivers(server);
      auto client = std::make_unique<QueryClient>(server.Port());
      KestrunCommandReceiver* receiver = NewReceiver(server, before);
      ASSERT_NE(receiver, nullptr) << c.label;
      if (c.step == Step::Login || c.step == Step::LoginAndHeaderBegun) {
        // As a successful Login does on the indexer thread.
        server.ForEachReceiver([&](KestrunCommandReceiver& r) {
          if (&r == receiver) r.SetLogin(true, false);
        });
      }
      if (c.step == Step::QueryDocument) {
        XMLTree info = client->Exchange(RequestDocument("KestrunQuery", {{"GetIndexInfo", 1}}));
        EXPECT_EQ(Number(X::GetElement(info.get(), "IndexInfo"), "LoginType"), asksLogin ? 2 : 3)
            << c.label;
      }
      if (c.step == Step::HeaderBegun || c.step == Step::LoginAndHeaderBegun) {
        client->SendRaw("KSXML 1 0 4");
      }
      clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].label);
      const bool closed = asksLogin ? cases[i].closedWhenLoginAsked : cases[i].closedWhenOpen;
      if (closed) {
        EXPECT_TRUE(clients[i]->ClosedByServer(10));
      } else {
        XMLTree progress =
            clients[i]->Exchange(RequestDocument("KestrunQuery", {{"GetSearchProgress", 7}}));
        EXPECT_EQ(Number(X::GetElement(progress.get(), "SearchProgress"), "Tag"), 7);
      }
    }
    EXPECT_NE(server.LogText().find("closes the connection: no login within the time allowed"),
              std::string::npos);
    EXPECT_NE(server.LogText().find("closes the connection: a message stalled for 1 s"),
              std::string::npos);
    EXPECT_EQ(server.ExceptionsLogged(), 0);
  }
}

// A logged-in client that sends requests and never reads the replies: the indexer stops
// reading its requests while more than 4 MiB of replies wait, closes the connection when
// that has lasted 30 s, and serves everyone else meanwhile.
TEST(ReceiverPeerLimits, RepliesThatAClientNeverTakesAreBounded) {
  QueryIndexer server;
  QueryClient flooder(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  server.SetLoginOfAll(true, false);
  KestrunCommandReceiver* receiver = server.OnlyReceiver();
  ASSERT_NE(receiver, nullptr);

  // Replies of both kinds: made at once by the connection's own thread, and by the indexer
  // thread.
  std::vector<Request> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back({i % 10 == 0 ? "GetIndexInfo" : "GetSearchProgress", i});
  }
  const std::string text = X::SaveCompactText(XMLTree(RequestDocument("KestrunQuery", many)).get());
  const std::string message =
      "KSXML 1 0 " + std::to_string(text.size()) + " " + std::to_string(text.size()) + "\n" + text;
  std::atomic<bool> stop{false};
  std::atomic<int> refusedWrites{0};  // writes the server did not take within 1 s
  std::thread flood([&] {
    while (!stop) {
      try {
        flooder.Connection().Write(message.data(), message.size(), 1);
      } catch (const HierarchicalException& failure) {
        if (!failure.FirstIs(kNetC, 3)) return;  // closed
        ++refusedWrites;
      }
    }
  });

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<Clock::time_point> over;  // when the replies first exceeded the bound
  int64_t most = 0;
  bool closed = false;
  bool otherServed = false;
  // Bounded by the time the flood takes to reach the bound (slow under the sanitizers) and
  // then the time the indexer waits before it closes.
  while (Clock::now() - start < std::chrono::seconds(120) &&
         !(over && Clock::now() - *over > std::chrono::seconds(45))) {
    bool listed = false;
    server.ForEachReceiver([&](KestrunCommandReceiver& r) {
      if (&r != receiver) return;
      listed = true;
      most = std::max(most, r.GetResultPipe()->QueuedBytes());
    });
    if (!listed) {
      closed = true;
      break;
    }
    if (!over && most > KestrunCommandReceiver::kMaxQueuedReplyBytes) over = Clock::now();
    if (over && !otherServed) {
      QueryClient other(server.Port());
      XMLTree info = other.Exchange(RequestDocument("KestrunQuery", {{"GetIndexInfo", 1}}));
      otherServed = HasChild(info.get(), "IndexInfo");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double took = over ? std::chrono::duration<double>(Clock::now() - *over).count() : 0.0;
  stop = true;
  flood.join();

  EXPECT_TRUE(closed) << "the connection was never closed";
  ASSERT_TRUE(over) << "the flood fell short of the bound: " << most << " bytes at most";
  EXPECT_GE(took, KestrunCommandReceiver::kReplyBacklogSeconds - 1.0);
  // The bound, plus the replies of requests already queued when it was reached.
  EXPECT_LE(most, KestrunCommandReceiver::kMaxQueuedReplyBytes + (int64_t(1) << 20));
  EXPECT_GT(refusedWrites.load(), 0) << "the indexer went on reading the requests";
  EXPECT_TRUE(otherServed);
  EXPECT_NE(server.LogText().find("bytes of replies not taken for 30 s"), std::string::npos);
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.ExceptionsLogged(), 0);
}

}  // namespace
