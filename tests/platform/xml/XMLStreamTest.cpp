// Message framing: header lines, and documents over real loopback connections, in the
// clear and under TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "XMLTestSupport.h"
#include "net/CSSLConnection.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"

namespace {

using namespace XMLHelper;
using xmltest::ExpectXMLh;

// A level anywhere in the chain counts, as when a thread adds its own level on top: a
// broken connection and a peer that left end a connection, the framing's refusals do not.
TEST(EndOfConnection, ABrokenConnectionOrAPeerThatLeftAtAnyLevel) {
  // The pair of class and number decides, not the number alone: 4 under NetC ends a connection, 4
  // under Sett does not.
  struct Case {
    const char* label;
    uint32_t classCode;
    int32_t what;
    bool ends;
  } cases[] = {
      {"connection broke", KsClassCode("NetC"), 4, true},
      {"connection timed out", KsClassCode("NetC"), 3, true},
      {"peer left", kErrorClass, kPeerLeft, true},
      {"header refused", kErrorClass, kBadHeaderLine, false},
      {"too large", kErrorClass, kTooLarge, false},
      {"another class", KsClassCode("Sett"), 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HierarchicalException failure(c.classCode, c.what, 1, 0, "inner");
    EXPECT_EQ(IsEndOfConnection(failure), c.ends);
    // Puts another level on top of the failure, after which the answer must stay the same because
    // the search covers the whole chain.
    failure.AddLevel(KsClassCode("SSer"), 100, 1, 0);
    EXPECT_EQ(IsEndOfConnection(failure), c.ends) << "under an outer level";
    EXPECT_TRUE(failure.Has(c.classCode, c.what));
    EXPECT_TRUE(failure.Has(c.classCode));
    // The class is present but not with this number, so both must match in one level.
    EXPECT_FALSE(failure.Has(c.classCode, c.what + 1));
  }
}
using xmltest::Thrown;

constexpr int kSeconds = 30;  // generous: only a broken test ever waits this long

TEST(XMLStreamHeader, RecognisesOnlyTheHeaderForm) {
  // The form is strict: KSXML, version 1 and three numbers with single spaces between them, and no
  // sign, leading zero or surplus character. Zero itself is allowed. The numbers must fit into 64
  // bits, so 2 to the power 64 is refused, but an unknown method or an excessive length still
  // counts as a header.
  const std::pair<std::string, bool> cases[] = {
      {"KSXML 1 0 120 120", true},
      {"KSXML 1 2 57 4096", true},
      {"KSXML 1 9 1 1", true},  // unknown method: a header, refused when received
      {"KSXML 1 0 99999999999 99999999999", true},
      {"KSXML 1 0 0 0", true},
      {"", false},
      {"HELLO", false},
      {"<KestrunQuery>", false},
      {"KSXML", false},
      {"KSXML 1 0 120", false},
      {"KSXML 1 0 120 120 5", false},
      {"KSXML 2 0 120 120", false},
      {"ksxml 1 0 120 120", false},
      {"KSXML 1 0 120 120 ", false},
      {" KSXML 1 0 120 120", false},
      {"KSXML  1 0 120 120", false},
      {"KSXML 1 0 0120 120", false},
      {"KSXML 1 0 -1 120", false},
      {"KSXML 1 0 +1 1", false},
      {"KSXML 1 0 12a 12", false},
      {"KSXML 1 0 18446744073709551616 1", false},  // beyond 64 bits
      {"KSXML 1 0 120 120\r", false},
  };
  for (const auto& [line, isHeader] : cases) {
    EXPECT_EQ(IsXMLStreamHeaderLine(line), isHeader) << '"' << line << '"';
  }
}

// A connected pair over loopback: the listening side accepts while the client connects.
struct Loopback {
  Loopback() {
    const uint16_t port = listener.Listen(false, 0, 0, 4);
    // Accepting waits for a client, so it runs beside the Connect call in this thread. The join
    // must come before server is looked at, because the accepting thread sets it.
    std::thread accepting([&] { server.reset(listener.Accept()); });
    client.SetPeer("127.0.0.1", port);
    client.Connect(kSeconds);
    accepting.join();
    EXPECT_NE(server, nullptr);
  }

  // Turns an established pair to TLS. The certificate is made on the spot and must be given to the
  // server before its handshake starts.
  void StartTLS() {
    std::string certificate, key;
    CSSLConnection::CreateSelfSignedCertificate(2048, 1, 30, "CH", "Kestrun test", "localhost",
                                                certificate, key);
    server->UseCertificateAndPrivateKeyData(certificate.c_str(), key.c_str(), nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    // The two handshakes wait for each other's messages, so one side needs its own thread; run one
    // after the other, the first would not finish.
    std::thread serverSide([&] { server->StartTLS(false, 256, 0); });
    client.StartTLS(true, 0, 0);
    serverSide.join();
  }

  CSSLConnection listener;
  CSSLConnection client;
  std::unique_ptr<CSSLConnection> server;
};

// Takes the header line off the connection, leaving the document's bytes as the next ones to read.
std::string ReadHeader(CSSLConnection& connection) {
  std::string line;
  connection.ReadLine(line, kSeconds, kMaxHeaderLineLength);
  return line;
}

// The header has to be read first, since receiving needs its lengths and method. The compressor
// may be null, and the caller frees the returned tree.
mxml_node_t* Receive(CSSLConnection& connection, CDataCompressor* compressor) {
  return ReceiveXMLFromConnection(&connection, kSeconds, ReadHeader(connection), compressor);
}

// Bypasses the framing, so that tests can send forged headers and incomplete documents.
void SendRaw(CSSLConnection& connection, const std::string& bytes) {
  connection.Write(bytes.data(), bytes.size(), kSeconds);
}

// A compressible request with values that need escaping.
mxml_node_t* SampleRequest(int number) {
  // The number makes requests distinguishable, so an answer that belongs to another one is
  // noticed.
  mxml_node_t* root = AddElement(nullptr, "KestrunQuery");
  AddInt(root, "Number", number);
  AddString(root, "Text", "  a & b < c > d  ");
  mxml_node_t* list = AddElement(root, "Paths");
  for (int i = 0; i < 200; ++i)
    AddString(list, "Path", "/srv/share/folder/file" + std::to_string(i));
  return root;
}

// The method field of a header line.
int MethodOf(const std::string& header) { return header[8] - '0'; }

TEST(XMLStream, EachMethodDeliversTheSameDocument) {
  Loopback pair;
  CDataCompressor clientCompressor, serverCompressor;
  const CompressionMethod methods[] = {CompressionMethod::None, CompressionMethod::Bzip2,
                                       CompressionMethod::Zstd, CompressionMethod::Lzma2};
  for (CompressionMethod method : methods) {
    SCOPED_TRACE(CompressionMethodName(method));
    mxml_node_t* request = SampleRequest(int(method));
    // The text is taken before sending, because the release flag makes the send free the tree and
    // set the pointer to null.
    const std::string expected = SaveAllocString(request);
    // Nobody reads while this sends, so the message has to fit into the socket buffers; a much
    // larger sample would need a reading thread.
    SendXMLToConnection(&pair.client, kSeconds, method, &clientCompressor, true, request, nullptr);
    EXPECT_EQ(request, nullptr);

    // The header is read separately here to look at its method field. The prefix "KSXML 1 " fills
    // positions 0 to 7, so the method digit stands at position 8.
    const std::string header = ReadHeader(*pair.server);
    ASSERT_TRUE(IsXMLStreamHeaderLine(header)) << header;
    EXPECT_EQ(MethodOf(header), int(method)) << header;
    mxml_node_t* received =
        ReceiveXMLFromConnection(pair.server.get(), kSeconds, header, &serverCompressor);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(SaveAllocString(received), expected);
    FreeTree(received);
  }
}

TEST(XMLStream, SeveralDocumentsInARowBothWays) {
  Loopback pair;
  CDataCompressor clientCompressor, serverCompressor;
  constexpr int kCount = 20;
  std::thread answering([&] {
    // Echoes every request back with the next method.
    for (int i = 0; i < kCount; ++i) {
      mxml_node_t* request = Receive(*pair.server, &serverCompressor);
      // Request and answer use different methods: for i = 3 the request goes out with method 3 and
      // the answer with (3 + 1) % 4 = 0. The received tree is released by this send.
      SendXMLToConnection(pair.server.get(), kSeconds, CompressionMethod((i + 1) % 4),
                          &serverCompressor, true, request, nullptr);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    mxml_node_t* request = SampleRequest(i);
    // Release is false so that the request survives for the comparison with its echo, and this
    // loop frees it afterwards.
    SendXMLToConnection(&pair.client, kSeconds, CompressionMethod(i % 4), &clientCompressor, false,
                        request, nullptr);
    ASSERT_NE(request, nullptr);  // kept: release was false
    mxml_node_t* answer = Receive(pair.client, &clientCompressor);
    EXPECT_EQ(SaveAllocString(answer), SaveAllocString(request));
    FreeTree(answer);
    FreeTree(request);
  }
  answering.join();
}

TEST(XMLStream, GivenTextIsSentInsteadOfTheTree) {
  Loopback pair;
  mxml_node_t* ignored = SampleRequest(1);
  // The text is what gets sent, yet the release flag still applies to the unused tree. No
  // compressor is passed on either side, although the method is Zstd.
  SendXMLToConnection(&pair.client, kSeconds, CompressionMethod::Zstd, nullptr, true, ignored,
                      "<Other><V>text</V></Other>");
  EXPECT_EQ(ignored, nullptr);
  mxml_node_t* received = Receive(*pair.server, nullptr);
  EXPECT_EQ(GetElementName(received), "Other");
  FreeTree(received);
}

// Exactly count bytes off the connection.
std::string ReadBytes(CSSLConnection& connection, size_t count) {
  std::string bytes(count, '\0');
  connection.Read(bytes.data(), count, kSeconds);
  return bytes;
}

TEST(XMLStream, PreparedTextGoesOutAsTheTreeWould) {
  Loopback pair;
  mxml_node_t* request = SampleRequest(7);
  // Taken before the tree is sent, since that send frees it. This compact form is also exactly
  // what the tree is expected to look like on the wire.
  const std::string text = SaveCompactText(request);
  SendXMLToConnection(&pair.client, kSeconds, CompressionMethod::None, nullptr, true, request,
                      nullptr);
  SendXMLTextToConnection(&pair.client, kSeconds, text);
  const std::string header = ReadHeader(*pair.server);
  const std::string first = ReadBytes(*pair.server, text.size());
  // The second message came from the prepared text, so an equal header and equal bytes show that
  // both ways of sending agree.
  EXPECT_EQ(ReadHeader(*pair.server), header);
  EXPECT_EQ(ReadBytes(*pair.server, text.size()), first);
  EXPECT_EQ(first, text);
  // Refused, and nothing of them sent: the next message is the first the peer sees.
  ExpectXMLh(kBadArgument, [&] { SendXMLTextToConnection(&pair.client, kSeconds, ""); });
  ExpectXMLh(kBadArgument, [&] { SendXMLTextToConnection(nullptr, kSeconds, text); });
  // The tags add seven bytes to a filling that already reaches the limit, so the text is just over
  // it.
  const std::string huge = "<R>" + std::string(kMaxDocumentLength, 'x') + "</R>";
  ExpectXMLh(kTooLarge, [&] { SendXMLTextToConnection(&pair.client, kSeconds, huge); });
  SendXMLTextToConnection(&pair.client, kSeconds, "<Small />\n");
  mxml_node_t* received = Receive(*pair.server, nullptr);
  EXPECT_EQ(GetElementName(received), "Small");
  FreeTree(received);
}

TEST(XMLStream, ForgedOrBrokenMessagesFailCleanly) {
  // Each forged message is followed by a good one, which must still arrive: a failed
  // receive reads exactly its message (no bytes follow the refused headers here).
  CDataCompressor forger;
  // 16 MiB of one character in a small stream. Its case gives the true packed length but a decoded
  // length of 1000, so the receiver can take the whole message and must still refuse its content.
  const std::string bomb =
      forger.Compress(CompressionMethod::Zstd, std::string(size_t(16) << 20, '<'));
  struct Case {
    const char* what;
    std::string bytes;
    int32_t failure;
  };
  const std::string overLimit = std::to_string(kMaxDocumentLength + 1);
  // The first five are refused on the header line alone. The others carry as many bytes as they
  // announce, for example 10 for <R><S></R> and 9 for "not bzip2"; a wrong count would leave bytes
  // behind or eat into the good message that follows. Uncompressed messages must give the same
  // length twice.
  const Case cases[] = {
      {"length over the limit", "KSXML 1 0 " + overLimit + " " + overLimit + "\n", kTooLarge},
      {"decoded length over the limit", "KSXML 1 2 100 " + overLimit + "\n", kTooLarge},
      {"unknown method", "KSXML 1 7 5 5\n", kBadHeaderLine},
      {"two lengths uncompressed", "KSXML 1 0 5 6\n", kBadHeaderLine},
      {"not a header", "HELLO\n", kBadHeaderLine},
      {"malformed document", "KSXML 1 0 10 10\n<R><S></R>", kMalformedDocument},
      {"empty document", "KSXML 1 0 0 0\n", kMalformedDocument},
      {"zstd bomb", "KSXML 1 2 " + std::to_string(bomb.size()) + " 1000\n" + bomb,
       kDecompressionFailed},
      {"damaged stream", "KSXML 1 1 9 100\nnot bzip2", kDecompressionFailed},
  };
  Loopback pair;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendRaw(*pair.server, c.bytes);
    const HierarchicalException failure = Thrown([&] { FreeTree(Receive(pair.client, nullptr)); });
    // The first level must carry the expected code, with a text that describes it.
    EXPECT_TRUE(failure.FirstIs(xmltest::kXMLh, c.failure)) << failure.what();
    EXPECT_FALSE(failure.First().name.empty());

    // With no parent the element becomes the root. Its value is the label of the case, so a
    // document left from an earlier round would be recognised.
    mxml_node_t* good = AddString(nullptr, "Good", c.what);
    SendXMLToConnection(pair.server.get(), kSeconds, CompressionMethod::None, nullptr, true, good,
                        nullptr);
    mxml_node_t* received = Receive(pair.client, nullptr);
    std::string text;
    EXPECT_TRUE(GetString(received, nullptr, text));
    EXPECT_EQ(text, c.what);
    FreeTree(received);
  }
}

TEST(XMLStream, OversizedDocumentIsNotSent) {
  Loopback pair;
  const std::string huge = "<R>" + std::string(kMaxDocumentLength, 'x') + "</R>";
  // A named pointer is needed because the send takes the tree by reference in order to clear it.
  mxml_node_t* none = nullptr;
  ExpectXMLh(kTooLarge, [&] {
    SendXMLToConnection(&pair.client, kSeconds, CompressionMethod::Zstd, nullptr, false, none,
                        huge.c_str());
  });
  // With neither a tree nor a text there is nothing to send, which is a wrong call and not an
  // empty document.
  ExpectXMLh(kBadArgument, [&] {
    SendXMLToConnection(&pair.client, kSeconds, CompressionMethod::None, nullptr, false, none,
                        nullptr);
  });
  // Nothing of them reached the peer: the next message is the first it sees.
  mxml_node_t* small = AddElement(nullptr, "Small");
  SendXMLToConnection(&pair.client, kSeconds, CompressionMethod::None, nullptr, true, small,
                      nullptr);
  mxml_node_t* received = Receive(*pair.server, nullptr);
  EXPECT_EQ(GetElementName(received), "Small");
  FreeTree(received);
}

TEST(XMLStream, PeerLeavingMidDocumentEndsTheReceive) {
  Loopback pair;
  // Announces 1000 bytes but delivers 23, so the receiver is still waiting for the rest when the
  // peer closes.
  SendRaw(*pair.server, "KSXML 1 0 1000 1000\n<Partial>only the start");
  pair.server->Close();
  const HierarchicalException failure = Thrown([&] { FreeTree(Receive(pair.client, nullptr)); });
  // The cause named first is the broken connection, not a malformed document, although the part
  // received would not parse either.
  EXPECT_EQ(failure.First().classCode, xmltest::kNetC) << failure.what();
}

TEST(XMLStream, ReleaseFreesTheTreeEvenWhenSendingFails) {
  Loopback pair;
  // Closed before sending, so the send is bound to fail.
  pair.client.Close();
  mxml_node_t* request = SampleRequest(1);
  const HierarchicalException failure = Thrown([&] {
    SendXMLToConnection(&pair.client, kSeconds, CompressionMethod::Zstd, nullptr, true, request,
                        nullptr);
  });
  EXPECT_EQ(failure.First().classCode, xmltest::kNetC) << failure.what();
  // The tree is gone despite the exception, so a caller that asked for release must not free it
  // again in its error path.
  EXPECT_EQ(request, nullptr);
}

TEST(XMLStream, FramingWorksUnderTLS) {
  Loopback pair;
  // TLS starts on the connection that is already open, and the messages after it use the same
  // calls as in the clear.
  pair.StartTLS();
  ASSERT_TRUE(pair.client.IsTLS());
  CDataCompressor clientCompressor, serverCompressor;
  // The server echoes the request in its own thread and answers with Lzma2 what arrived as Zstd,
  // so both methods pass through the encrypted connection.
  std::thread answering([&] {
    mxml_node_t* request = Receive(*pair.server, &serverCompressor);
    SendXMLToConnection(pair.server.get(), kSeconds, CompressionMethod::Lzma2, &serverCompressor,
                        true, request, nullptr);
  });
  mxml_node_t* request = SampleRequest(7);
  const std::string expected = SaveAllocString(request);
  SendXMLToConnection(&pair.client, kSeconds, CompressionMethod::Zstd, &clientCompressor, true,
                      request, nullptr);
  mxml_node_t* answer = Receive(pair.client, &clientCompressor);
  // The thread uses the pair and the server's compressor, so it has to end before they go out of
  // scope.
  answering.join();
  EXPECT_EQ(SaveAllocString(answer), expected);
  FreeTree(answer);
}

}  // namespace
