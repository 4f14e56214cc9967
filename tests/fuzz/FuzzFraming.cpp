// libFuzzer target: the framing of XML messages as a server reads it from a peer: the
// input is all the peer sends over a loopback connection before it closes it. Header lines
// and what they announce, the decompression of the body with the connection's compressor,
// and the parse of the document; lines that are no header are skipped as the launched
// programs skip them, and a refused message is followed by the next line.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/HierarchicalException.h"
#include "net/CSSLConnection.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"

namespace {

// Generous: a loopback peer that already sent everything never makes a read wait.
constexpr int kSeconds = 5;

CSSLConnection& Listener(uint16_t& port) {
  static CSSLConnection listener;
  static const uint16_t listening = listener.Listen(false, 0, 0, 4);
  port = listening;
  return listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t port = 0;
  CSSLConnection& listener = Listener(port);
  std::unique_ptr<CSSLConnection> server;
  {
    CSSLConnection peer;
    peer.SetPeer("127.0.0.1", port);
    peer.Connect(kSeconds);
    server.reset(listener.Accept());
    if (size != 0) peer.Write(reinterpret_cast<const char*>(data), size, kSeconds);
  }  // the peer's end closes here, so the server reads up to the end of the input

  CDataCompressor compressor;
  for (;;) {
    std::string line;
    try {
      server->ReadLine(line, kSeconds, XMLHelper::kMaxHeaderLineLength);
      if (!XMLHelper::IsXMLStreamHeaderLine(line)) continue;
      XMLHelper::FreeTree(
          XMLHelper::ReceiveXMLFromConnection(server.get(), kSeconds, line, &compressor));
    } catch (const HierarchicalException& failure) {
      if (XMLHelper::IsEndOfConnection(failure)) break;
    }
  }
  return 0;
}
