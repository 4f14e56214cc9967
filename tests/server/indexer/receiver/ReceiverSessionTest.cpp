// A query connection's own requests over real loopback connections: the greeting, the
// requests the receiver answers itself, the connection options (compression, TLS, binary
// dates), what it hands to the indexer thread, and how a connection ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "server/indexer/QueryClient.h"
#include "server/indexer/QueryServerFixture.h"

namespace {

using namespace query_fixture;

// A "KestrunQuery" asking for the search progress, with a tag when it is not negative.
mxml_node_t* ProgressRequest(int32_t tag) {
  return RequestDocument("KestrunQuery", {{"GetSearchProgress", tag}});
}

// The "SearchProgress" element of a reply, checked to be one.
mxml_node_t* ProgressOf(const XMLTree& reply) {
  EXPECT_EQ(X::GetElementName(reply.get()), "KestrunQueryResult");
  mxml_node_t* progress = X::GetElement(reply.get(), "SearchProgress");
  EXPECT_NE(progress, nullptr);
  return progress;
}

// Round trip that shows every document sent before it has been handled.
int32_t ProgressTagAfter(QueryClient& client, int32_t tag) {
  XMLTree reply = client.Exchange(ProgressRequest(tag));
  return Number(ProgressOf(reply), "Tag");
}

// Runs read on the receiver of the one open connection while the listener's list holds it:
// once its client goes, a receiver frees itself, and only the list's lock orders a read
// before that. False unless exactly one connection is open.
bool ReadOnlyReceiver(QueryIndexer& server,
                      const std::function<void(KestrunCommandReceiver&)>& read) {
  int receivers = 0;
  server.ForEachReceiver([&](KestrunCommandReceiver& receiver) {
    if (++receivers == 1) read(receiver);
  });
  return receivers == 1;
}

class ReceiverSession : public ::testing::Test {
 protected:
  QueryIndexer server;
};

TEST_F(ReceiverSession, AGreetedClientIsServedDocumentAfterDocument) {
  QueryClient client(server.Port());
  for (int32_t tag : {11, 12, 13}) {
    SCOPED_TRACE(tag);
    XMLTree reply = client.Exchange(ProgressRequest(tag));
    mxml_node_t* progress = ProgressOf(reply);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(ChildNames(progress),
              (std::vector<std::string>{"Tag", "SearchProgressAction", "SearchProgressValue"}));
    EXPECT_EQ(Number(progress, "Tag"), tag);
    // No search has run: the progress the indexer starts with.
    EXPECT_EQ(Number(progress, "SearchProgressAction", -99), 0);
    double value = 0;
    EXPECT_TRUE(X::GetFloat(progress, "SearchProgressValue", value));
    EXPECT_EQ(value, -1.0);
  }
  EXPECT_TRUE(server.WaitForReceivers(1));
  EXPECT_NE(server.LogText().find("started (1 threads)"), std::string::npos);
}

TEST_F(ReceiverSession, SearchProgressAndAbortTakeTheirTagsOrZero) {
  struct Case {
    const char* title;
    int32_t progressTag;  // -1: none given
    int32_t abortTag;     // -1: none given
    int32_t expectedProgressTag;
    int32_t expectedAbortTag;
  };
  const Case cases[] = {
      {"tags given", 42, 77, 42, 77},
      {"no tags", -1, -1, 0, 0},
      {"negative tags", -5, -9, -5, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    QueryClient client(server.Port());
    ASSERT_TRUE(server.WaitForReceivers(1));
    mxml_node_t* request = X::AddElement(nullptr, "KestrunQuery");
    mxml_node_t* abort = X::AddElement(request, "AbortSearch");
    if (c.abortTag != -1) X::AddInt(abort, "AbortSearchTag", c.abortTag);
    mxml_node_t* progress = X::AddElement(request, "GetSearchProgress");
    if (c.progressTag != -1) X::AddInt(progress, "Tag", c.progressTag);
    XMLTree reply = client.Exchange(request);
    EXPECT_EQ(Number(ProgressOf(reply), "Tag", 12345), c.expectedProgressTag);

    ASSERT_TRUE(ReadOnlyReceiver(server, [&](KestrunCommandReceiver& receiver) {
      EXPECT_TRUE(receiver.SearchControl()->abortRequested.load());
      EXPECT_EQ(receiver.SearchControl()->abortTag.load(), c.expectedAbortTag);
    }));
    client.Close();
    ASSERT_TRUE(server.WaitForReceivers(0));
  }
  // Both are answered on the connection's own thread; the indexer thread never sees them.
  server.Sync();
  EXPECT_TRUE(server.Handled().empty());
}

TEST_F(ReceiverSession, OtherRequestsGoToTheIndexerThreadInOrder) {
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  KestrunCommandReceiver* receiver = server.OnlyReceiver();
  // Text and comments between the requests are no requests.
  client.SendDocumentText(
      "<KestrunQuery>words<GetIndexInfo><Tag>1</Tag></GetIndexInfo><!-- a note -->"
      "<GetSearchProgress><Tag>2</Tag></GetSearchProgress>more words<Search><Tag>3</Tag>"
      "</Search><Stray/></KestrunQuery>");
  // The indexer thread answers the posted requests as well, before or after.
  XMLTree reply = client.ReceiveFirst(
      [](mxml_node_t* document) { return X::GetElement(document, "SearchProgress") != nullptr; });
  EXPECT_EQ(Number(ProgressOf(reply), "Tag"), 2);

  server.Sync();
  const std::vector<HandledAction> handled = server.Handled();
  ASSERT_EQ(handled.size(), 3u);
  const char* expected[] = {"GetIndexInfo", "Search", "Stray"};
  for (size_t i = 0; i < handled.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(handled[i].element, expected[i]);
    EXPECT_EQ(handled[i].kind, IndexerAction::kActionQuery);
    EXPECT_EQ(handled[i].priority, 1);
    EXPECT_EQ(handled[i].receiver, receiver);
  }
}

TEST_F(ReceiverSession, ARootOfAnotherNameGetsNothingAndTheConnectionStays) {
  QueryClient client(server.Port());
  for (const char* root : {"KestrunSearch", "kestrunquery", "Login", "StartingTLS"}) {
    SCOPED_TRACE(root);
    client.Send(RequestDocument(root, {{"GetSearchProgress", 1}, {"GetIndexInfo", 2}}));
    // The next reply is the answer to the next request: nothing came for the other root.
    EXPECT_EQ(ProgressTagAfter(client, 9), 9);
  }
  server.Sync();
  EXPECT_TRUE(server.Handled().empty());
  EXPECT_EQ(server.ReceiverCount(), 1);
}

TEST_F(ReceiverSession, EnableBinaryDatesSetsTheConnectionsFlagWithoutReply) {
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  auto binaryDates = [&] {
    bool binary = false;
    EXPECT_TRUE(ReadOnlyReceiver(
        server, [&](KestrunCommandReceiver& receiver) { binary = receiver.BinaryDates(); }));
    return binary;
  };
  EXPECT_EQ(ProgressTagAfter(client, 1), 1);
  EXPECT_FALSE(binaryDates());
  client.Send(X::AddElement(nullptr, "EnableBinaryDates"));
  EXPECT_EQ(ProgressTagAfter(client, 2), 2);
  EXPECT_TRUE(binaryDates());
}

// A settings snapshot large and repetitive enough that every method makes it smaller.
void LargeSettingsSnapshot(Indexer& indexer) {
  mxml_node_t* settings = X::AddElement(nullptr, "IndexSettings");
  for (int i = 0; i < 200; ++i) {
    X::AddString(settings, "Note", "the same line of settings text, number " + std::to_string(i));
  }
  indexer.mSettingsSnapshot.reset(settings);
}

TEST(ReceiverCompression, EnableCompressionChoosesTheMethodOfLaterReplies) {
  QueryIndexer::Options options;
  options.beforeStart = LargeSettingsSnapshot;
  QueryIndexer server(options);
  struct Case {
    const char* method;
    bool missing;
    int expectedMethod;
  };
  const Case cases[] = {
      {"zstd", false, 2},  {"bzip2", false, 1}, {"lzma2", false, 3},
      {"ZSTD", false, 0},  {"Bzip2", false, 0}, {"gzip", false, 0},
      {" zstd", false, 0}, {"", false, 0},      {"", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing ? std::string("no Method") : "Method \"" + std::string(c.method) + "\"");
    QueryClient client(server.Port());
    ASSERT_TRUE(server.WaitForReceivers(1));
    server.SetLoginOfAll(true, true);
    client.EnableCompression(c.method, c.missing);
    // EnableCompression itself is not answered: the first reply is the settings'.
    XMLTree reply = client.Exchange(RequestDocument("KestrunAdmin", {{"GetSettings", 4}}));
    EXPECT_EQ(client.LastMethod(), c.expectedMethod) << client.LastHeader();
    mxml_node_t* result = X::GetElement(reply.get(), "Result");
    EXPECT_EQ(Number(result, "Tag"), 4);
    mxml_node_t* settings = X::GetElement(result, "IndexSettings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(ChildNames(settings).size(), 200u);
    client.Close();
    ASSERT_TRUE(server.WaitForReceivers(0));
  }
}

TEST(ReceiverTLS, StartTLSSwitchesOnlyWithCertificateAndKey) {
  struct Case {
    const char* title;
    bool certificate;
    bool key;
    bool expected;
  };
  const Case cases[] = {
      {"certificate and key", true, true, true},
      {"certificate only", true, false, false},
      {"no material", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    QueryIndexer::Options options;
    options.fillSettings = [&](StarterSettings& settings) {
      if (c.certificate) settings.TLSCertificateData = TestTLSMaterial().certificate;
      if (c.key) settings.TLSPrivateKeyData = TestTLSMaterial().key;
    };
    QueryIndexer server(options);
    QueryClient client(server.Port());
    EXPECT_EQ(client.StartTLS(), c.expected);
    EXPECT_EQ(client.Connection().IsTLS(), c.expected);
    // The next request and its reply travel over the connection as it now is.
    EXPECT_EQ(ProgressTagAfter(client, 31), 31);
    ASSERT_TRUE(server.WaitForReceivers(1));
    EXPECT_TRUE(ReadOnlyReceiver(server, [&](KestrunCommandReceiver& receiver) {
      EXPECT_EQ(receiver.GetConnection()->IsTLS(), c.expected);
    }));
    EXPECT_EQ(server.ExceptionsLogged(), 0);
  }
}

TEST_F(ReceiverSession, APlainTextLineEndsTheConnection) {
  for (const char* line : {"Goodbye", "", "KSXML 2 0 5 5", "<KestrunQuery/>"}) {
    SCOPED_TRACE(line);
    QueryClient client(server.Port());
    EXPECT_EQ(ProgressTagAfter(client, 1), 1);
    ASSERT_TRUE(server.WaitForReceivers(1));
    client.SendLine(line);
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_TRUE(server.WaitForReceivers(0));
  }
  const std::string log = server.LogText();
  EXPECT_NE(log.find("stopped (0 threads still running)"), std::string::npos);
  EXPECT_NE(log.find("result sender thread"), std::string::npos);
  EXPECT_EQ(server.ExceptionsLogged(), 0);
}

TEST_F(ReceiverSession, AHeaderWithoutItsDocumentEndsTheConnectionQuietlyAfterTenSeconds) {
  QueryClient client(server.Port());
  ASSERT_TRUE(server.WaitForReceivers(1));
  const auto start = std::chrono::steady_clock::now();
  client.SendRaw("KSXML 1 0 40 40\n<KestrunQuery>");
  EXPECT_TRUE(client.ClosedByServer(kWaitSeconds));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 9.5);
  EXPECT_TRUE(server.WaitForReceivers(0));
  EXPECT_EQ(server.ExceptionsLogged(), 0);
  server.Sync();
  EXPECT_TRUE(server.Handled().empty());
}

}  // namespace
