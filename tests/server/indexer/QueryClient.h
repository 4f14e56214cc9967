// A query client for tests: connects to an indexer's query port over a real connection,
// greets, and exchanges framed documents; with small views of the replies' children and
// request documents to send.
//
// Use:
//   query_fixture::QueryClient client(server.Port());      // connected and greeted
//   client.Send(document);  XMLTree reply = client.Receive();
//
// Threads: one client per thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "indexer/query/QueryListener.h"
#include "net/CSSLConnection.h"
#include "support/WaitUntil.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace query_fixture {

namespace X = XMLHelper;

inline constexpr uint32_t kNetC = KsClassCode("NetC");

// Values of a reply's children; absent or unreadable values give the fallback.
inline std::string Text(mxml_node_t* node, const char* name, const std::string& fallback = "") {
  std::string value = fallback;
  X::GetString(node, name, value);
  return value;
}
inline int32_t Number(mxml_node_t* node, const char* name, int32_t fallback = -1) {
  int32_t value = fallback;
  X::GetInt(node, name, value);
  return value;
}
inline bool Flag(mxml_node_t* node, const char* name, bool fallback = false) {
  bool value = fallback;
  X::GetBool(node, name, value);
  return value;
}
inline bool HasChild(mxml_node_t* node, const char* name) {
  return X::GetElement(node, name) != nullptr;
}
// Element names of node's children, in order.
inline std::vector<std::string> ChildNames(mxml_node_t* node) {
  std::vector<std::string> names;
  for (mxml_node_t* child = X::GetFirstChildElement(node); child;
       child = X::GetNextSiblingElement(child)) {
    names.emplace_back(X::GetElementName(child));
  }
  return names;
}

// A query client: connects, greets, and exchanges framed documents with the indexer.
class QueryClient {
 public:
  // Connected and greeted unless greet is false.
  explicit QueryClient(uint16_t port, bool greet = true) {
    mConnection.SetPeer("127.0.0.1", port);
    mConnection.Connect(kWaitSeconds);
    if (greet) Greet();
  }

  // Sends the greeting and checks the answer and the version line.
  void Greet() {
    SendRaw(std::string(KestrunProtocol::greeting) + "\n");
    std::string welcome;
    std::string version;
    mConnection.ReadLine(welcome, kWaitSeconds, 256);
    mConnection.ReadLine(version, kWaitSeconds, 256);
    if (welcome != KestrunProtocol::greetingAnswer || version != "4.2") {
      throw std::runtime_error("unexpected greeting answer: " + welcome + " / " + version);
    }
  }

  // Sends document (taken and freed) with the client's own compression method.
  void Send(mxml_node_t* document) {
    X::SendXMLToConnection(&mConnection, kWaitSeconds, mSendMethod, &mCompressor, true, document,
                           nullptr);
  }
  // Sends text as the body of one uncompressed message, whatever it holds.
  void SendDocumentText(const std::string& text) {
    SendRaw("KSXML 1 0 " + std::to_string(text.size()) + " " + std::to_string(text.size()) + "\n" +
            text);
  }
  void SendRaw(const std::string& bytes) {
    mConnection.Write(bytes.data(), bytes.size(), kWaitSeconds);
  }
  void SendLine(const std::string& line) { SendRaw(line + "\n"); }
  // How the client compresses what it sends (the server decodes by each header line).
  void SetSendMethod(CompressionMethod method) { mSendMethod = method; }

  // The next document; throws the connection's failure ("NetC" 3 after seconds without
  // one, "NetC" 4 when the server closed the connection).
  XMLTree Receive(int seconds = kWaitSeconds) {
    std::string line;
    mConnection.ReadLine(line, seconds, X::kMaxHeaderLineLength);
    if (!X::IsXMLStreamHeaderLine(line)) throw std::runtime_error("not a header line: " + line);
    mLastHeader = line;
    return XMLTree(X::ReceiveXMLFromConnection(&mConnection, seconds, line, &mCompressor));
  }
  // The next document, or null when none comes within seconds.
  XMLTree ReceiveWithin(double seconds) {
    std::string line;
    try {
      mConnection.ReadLine(line, int(seconds < 1 ? 1 : seconds), X::kMaxHeaderLineLength);
    } catch (const HierarchicalException& failure) {
      if (failure.FirstIs(kNetC, 3)) return nullptr;
      throw;
    }
    if (!X::IsXMLStreamHeaderLine(line)) throw std::runtime_error("not a header line: " + line);
    mLastHeader = line;
    return XMLTree(X::ReceiveXMLFromConnection(&mConnection, kWaitSeconds, line, &mCompressor));
  }
  XMLTree Exchange(mxml_node_t* request) {
    Send(request);
    return Receive();
  }
  // The next document that wanted accepts; the ones before it are dropped (replies of the
  // indexer thread may come before or after the connection's own immediate replies).
  XMLTree ReceiveFirst(const std::function<bool(mxml_node_t*)>& wanted,
                       int seconds = kWaitSeconds) {
    for (;;) {
      XMLTree document = Receive(seconds);
      if (wanted(document.get())) return document;
    }
  }
  // The header line of the last document received, and its method field.
  const std::string& LastHeader() const { return mLastHeader; }
  int LastMethod() const {
    // "KSXML 1 <method> <length> <decoded>"
    return mLastHeader.size() > 8 ? mLastHeader[8] - '0' : -1;
  }

  // True when the server closes the connection within seconds (anything it still sends
  // first is read and dropped).
  bool ClosedByServer(int seconds = kWaitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      char byte = 0;
      try {
        mConnection.Read(&byte, 1, int(left));
      } catch (const HierarchicalException& failure) {
        return failure.FirstIs(kNetC, 4);
      }
    }
  }

  // Asks for TLS; on a true answer switches the client side too. Returns the answer.
  bool StartTLS() {
    XMLTree answer = Exchange(X::AddElement(nullptr, "StartTLS"));
    if (X::GetElementName(answer.get()) != "StartingTLS") {
      throw std::runtime_error("StartTLS answered with another document");
    }
    bool available = false;
    X::GetBool(answer.get(), nullptr, available);
    if (available) mConnection.StartTLS(true, 0, 0);
    return available;
  }
  // Asks for compressed replies by the method's name ("zstd", "bzip2", "lzma2"; anything
  // else is sent as it is). Missing: no "Method" child at all.
  void EnableCompression(const std::string& method, bool missing = false) {
    mxml_node_t* request = X::AddElement(nullptr, "EnableCompression");
    if (!missing) X::AddString(request, "Method", method);
    Send(request);
  }

  CSSLConnection& Connection() { return mConnection; }
  void Close() { mConnection.Close(); }

 private:
  CSSLConnection mConnection;
  CDataCompressor mCompressor;
  CompressionMethod mSendMethod = CompressionMethod::None;
  std::string mLastHeader;
};

// A request document: root (a "KestrunQuery" or "KestrunAdmin") holding one child of
// each given name, each with a "Tag" when its tag is not negative.
struct Request {
  const char* name;
  int32_t tag = -1;
};
inline mxml_node_t* RequestDocument(const char* root, const std::vector<Request>& requests) {
  mxml_node_t* document = X::AddElement(nullptr, root);
  for (const Request& request : requests) {
    mxml_node_t* child = X::AddElement(document, request.name);
    if (request.tag >= 0) X::AddInt(child, "Tag", request.tag);
  }
  return document;
}

}  // namespace query_fixture
