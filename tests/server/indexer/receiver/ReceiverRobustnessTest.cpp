// What clients cannot do to the indexer through a query connection: bad documents and
// framing never count as the indexer's own failures, oversized documents from a peer that
// has not logged in are refused, replies never reach an ended connection, and a rush of
// short-lived connections leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/indexer/QueryClient.h"
#include "server/indexer/QueryServerFixture.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLTreeHolder.h"

namespace {

using namespace query_fixture;

bool IsProgress(mxml_node_t* document) {
  return X::GetElement(document, "SearchProgress") != nullptr;
}

int32_t ProgressTag(const XMLTree& reply) {
  return Number(X::GetElement(reply.get(), "SearchProgress"), "Tag");
}

int Occurrences(const std::string& haystack, const std::string& text) {
  int count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

std::string Message(int method, const std::string& body, size_t decodedLength) {
  return "KSXML 1 " + std::to_string(method) + " " + std::to_string(body.size()) + " " +
         std::to_string(decodedLength) + "\n" + body;
}
std::string PlainMessage(const std::string& body) { return Message(0, body, body.size()); }

// zstd data of a valid request, announced with a decoded length one byte too long.
std::string WrongLengthZstd() {
  CDataCompressor compressor;
  const std::string text = "<KestrunQuery><GetSearchProgress/></KestrunQuery>";
  return Message(2, compressor.Compress(CompressionMethod::Zstd, text), text.size() + 1);
}

struct BadMessage {
  const char* title;
  std::string bytes;
};

TEST(ReceiverRobustness, BadDocumentsAndFramingAreThePeersFailuresNotTheIndexers) {
  QueryIndexer server;
  // Read whole and dropped: the connection goes on with the next message.
  const std::vector<BadMessage> ignored = {
      {"unclosed element", PlainMessage("<KestrunQuery><GetSearchProgress></KestrunQuery>")},
      {"no root element", PlainMessage("just some words")},
      {"two roots", PlainMessage("<KestrunQuery/><KestrunAdmin/>")},
      {"not UTF-8", PlainMessage("<KestrunQuery>\xff\xfe</KestrunQuery>")},
      {"NUL byte", PlainMessage(std::string("<KestrunQuery>\0</KestrunQuery>", 30))},
      {"corrupt zstd", Message(2, std::string(24, '\x5a'), 200)},
      {"zstd of another length", WrongLengthZstd()},
      {"corrupt bzip2", Message(1, "BZh9" + std::string(20, '\x11'), 300)},
  };
  // Refused before the body: what follows is out of step, so the connection closes.
  const std::vector<BadMessage> closing = {
      {"method 0 with two lengths", "KSXML 1 0 5 6\nhello"},
      {"unknown method", "KSXML 1 7 5 5\nhello"},
      {"announced beyond 64 MiB", "KSXML 1 0 67108865 67108865\n"},
      {"decoded beyond 64 MiB", "KSXML 1 2 10 999999999\n0123456789"},
  };

  int sent = 0;
  {
    QueryClient client(server.Port());
    for (int round = 0; round < 3; ++round) {
      for (const BadMessage& bad : ignored) {
        SCOPED_TRACE(bad.title);
        client.SendRaw(bad.bytes);
        ++sent;
      }
      // Still served after each round.
      client.Send(RequestDocument("KestrunQuery", {{"GetSearchProgress", round}}));
      EXPECT_EQ(ProgressTag(client.ReceiveFirst(IsProgress)), round);
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (const BadMessage& bad : closing) {
      SCOPED_TRACE(bad.title);
      QueryClient client(server.Port());
      client.SendRaw(bad.bytes);
      EXPECT_TRUE(client.ClosedByServer());
      ++sent;
    }
  }
  ASSERT_GE(sent, 30);
  EXPECT_TRUE(server.WaitForReceivers(0));

  // Queued, thirty failures within a second would have stopped the indexer.
  EXPECT_EQ(server.ExceptionsLogged(), 0);
  EXPECT_TRUE(server.Running());
  const std::string log = server.LogText();
  EXPECT_EQ(Occurrences(log, "ignored a document"), 3 * int(ignored.size()));
  EXPECT_EQ(Occurrences(log, "refused a message"), 2 * int(closing.size()));

  QueryClient next(server.Port());
  next.Send(RequestDocument("KestrunQuery", {{"GetSearchProgress", 99}}));
  EXPECT_EQ(ProgressTag(next.ReceiveFirst(IsProgress)), 99);
}

TEST(ReceiverRobustness, LargeDocumentsNeedALogin) {
  QueryIndexer server;
  // A request of 300 KiB: far beyond anything sent before a login.
  auto large = [](int32_t tag) {
    mxml_node_t* request = RequestDocument("KestrunQuery", {{"GetSearchProgress", tag}});
    X::AddString(request, "Padding", std::string(300 * 1024, 'p'));
    return request;
  };
  {
    QueryClient client(server.Port());
    client.Send(large(1));
    EXPECT_TRUE(client.ClosedByServer());
  }
  ASSERT_TRUE(server.WaitForReceivers(0));
  struct Login {
    const char* title;
    bool loggedIn;
    bool administrator;
  };
  for (const Login& login : {Login{"user", true, false}, Login{"administrator", true, true}}) {
    SCOPED_TRACE(login.title);
    QueryClient client(server.Port());
    ASSERT_TRUE(server.WaitForReceivers(1));
    server.SetLoginOfAll(login.loggedIn, login.administrator);
    client.Send(large(2));
    EXPECT_EQ(ProgressTag(client.ReceiveFirst(IsProgress)), 2);
    client.Close();
    ASSERT_TRUE(server.WaitForReceivers(0));
  }
  EXPECT_EQ(server.ExceptionsLogged(), 0);
}

TEST(ReceiverReplies, SendReplyReachesOnlyAConnectionThatStillExists) {
  QueryIndexer server;
  QueryClient staying(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  KestrunCommandReceiver* stayingReceiver = server.OnlyReceiver();
  ASSERT_NE(stayingReceiver, nullptr);

  KestrunCommandReceiver* leavingReceiver = nullptr;
  {
    QueryClient leaving(server.Port());
    ASSERT_TRUE(server.WaitForReceivers(2));
    server.ForEachReceiver([&](KestrunCommandReceiver& receiver) {
      if (&receiver != stayingReceiver) leavingReceiver = &receiver;
    });
    ASSERT_NE(leavingReceiver, nullptr);
  }
  ASSERT_TRUE(server.WaitForReceivers(1));

  auto reply = [](int32_t tag) {
    XMLTree document(X::AddElement(nullptr, "KestrunQueryResult"));
    X::AddInt(X::AddElement(document.get(), "Late"), "Tag", tag);
    return document;
  };
  // Neither the ended connection nor nobody gets anything; the reply is freed (a leak or
  // a use of the ended connection's memory shows under the address sanitizer).
  server.indexer().SendReply(leavingReceiver, reply(1));
  server.indexer().SendReply(nullptr, reply(2));
  server.indexer().SendReply(stayingReceiver, nullptr);
  // A request of another connection (another serial) whose receiver happened to stand at
  // this address is not this connection's to answer.
  server.indexer().SendReply(stayingReceiver, reply(4), stayingReceiver->Serial() + 1000);
  server.indexer().SendReply(stayingReceiver, reply(3), stayingReceiver->Serial());

  XMLTree received = staying.Receive();
  EXPECT_EQ(Number(X::GetElement(received.get(), "Late"), "Tag"), 3);
  EXPECT_EQ(staying.ReceiveWithin(1), nullptr);
}

// A connection on its way out has aborted its reply pipe while its receiver is still
// listed: a reply for it is dropped, not thrown at the indexer thread.
TEST(ReceiverReplies, SendReplyToAConnectionOnItsWayOutDropsTheReply) {
  QueryIndexer server;
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  KestrunCommandReceiver* receiver = server.OnlyReceiver();
  ASSERT_NE(receiver, nullptr);
  {
    // Held, it keeps the ending receiver from leaving the list of connections.
    StMutexLocker hold(&server.indexer().mQueryConnectionsMutex);
    receiver->GetResultPipe()->Abort();
    XMLTree reply(X::AddElement(nullptr, "KestrunQueryResult"));
    EXPECT_NO_THROW(server.indexer().SendReply(receiver, std::move(reply)));
  }
  client.Close();
  EXPECT_TRUE(server.WaitForReceivers(0));
  EXPECT_EQ(server.ExceptionsLogged(), 0);
}

TEST(ReceiverLoad, AThousandShortConnectionsLeaveNothingBehind) {
  QueryIndexer server;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    QueryClient client(server.Port());
    // One request answered on the connection's thread, one by the indexer thread; the
    // client leaves without reading either.
    client.Send(RequestDocument("KestrunQuery", {{"GetSearchProgress", i}, {"GetIndexInfo", i}}));
  }
  EXPECT_TRUE(server.WaitForReceivers(0));
  EXPECT_EQ(server.ExceptionsLogged(), 0);
  EXPECT_TRUE(server.Running());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("seconds", std::to_string(seconds));

  QueryClient next(server.Port());
  next.Send(RequestDocument("KestrunQuery", {{"GetSearchProgress", 1000}}));
  EXPECT_EQ(ProgressTag(next.ReceiveFirst(IsProgress)), 1000);
}

}  // namespace

namespace {

TEST(ReceiverLoad, AConnectionQueuesOnlyALimitedNumberOfRequests) {
  QueryIndexer server;
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  KestrunCommandReceiver* receiver = server.OnlyReceiver();
  ASSERT_NE(receiver, nullptr);
  const std::shared_ptr<std::atomic<int32_t>> pending = receiver->PendingActions();

  std::vector<Request> many;
  for (int i = 0; i < 40; ++i) many.push_back({"GetIndexInfo", i});
  {
    // The indexer thread answers an index information request under the listener's slot
    // mutex; holding it here keeps the thread from getting through any of them.
    StMutexLocker hold(&server.indexer().mQueryListenerMutex);
    client.Send(RequestDocument("KestrunQuery", many));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(pending->load(), KestrunCommandReceiver::kMaxPendingAnonymous)
        << "the connection stops at its limit until the indexer catches up";
  }
  // Once the indexer goes on, every request is answered, in order.
  for (int i = 0; i < 40; ++i) {
    XMLTree reply = client.Receive();
    ASSERT_NE(reply.get(), nullptr) << i;
    EXPECT_EQ(Number(X::GetElement(reply.get(), "IndexInfo"), "Tag"), i);
  }
  // The indexer thread counts a request as handled once it has put the reply and freed the
  // action, which may be just after the client has read that reply.
  EXPECT_TRUE(WaitUntil([&] { return pending->load() == 0; })) << pending->load();
}

// A receiver held at its limit ends once its connection is closed, even while the indexer
// thread takes no action (as at the end of the process).
TEST(ReceiverLoad, AReceiverWaitingAtItsLimitEndsWhenItsConnectionCloses) {
  QueryIndexer server;
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  KestrunCommandReceiver* receiver = server.OnlyReceiver();
  ASSERT_NE(receiver, nullptr);
  const std::shared_ptr<std::atomic<int32_t>> pending = receiver->PendingActions();
  std::vector<Request> many;
  many.reserve(40);
  for (int i = 0; i < 40; ++i) many.push_back({"GetIndexInfo", i});
  StMutexLocker hold(&server.indexer().mQueryListenerMutex);
  client.Send(RequestDocument("KestrunQuery", many));
  ASSERT_TRUE(
      WaitUntil([&] { return pending->load() == KestrunCommandReceiver::kMaxPendingAnonymous; }));
  receiver->GetConnection()->Close();
  EXPECT_TRUE(server.WaitForReceivers(0)) << "the receiver still waits for room";
}

}  // namespace
