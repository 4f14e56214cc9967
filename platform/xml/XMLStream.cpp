/*
 * Frames XML documents as messages on a connection: a text header line, then the document bytes.
 * Sending turns a tree or a ready text into one string, tries compression when asked, and writes
 * header and payload together. Receiving starts from a header line the caller has already read,
 * checks its fields, reads the announced bytes, decodes them and hands the text to LoadText for
 * parsing. MakeHeader and ParseHeader are the two halves of one format and must change together.
 */
#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "net/CSSLConnection.h"
#include "net/NetErrors.h"
#include "xml/XMLHelper.h"
#include "xml/XMLInternal.h"

namespace XMLHelper {

using namespace Internal;

namespace {

constexpr std::string_view kMagic = "KSXML";
constexpr std::string_view kVersion = "1";
// Reading a document in chunks lets the buffer grow with what actually arrives, so a
// forged length costs nothing until the bytes come, and each chunk gets the timeout.
constexpr size_t kReadChunk = size_t(1) << 20;

// The numbers as the peer sent them, kept at 64 bits so that range checks come before any
// narrowing.
struct Header {
  uint64_t method = 0;
  uint64_t length = 0;
  uint64_t decodedLength = 0;
};

// A decimal number without sign or leading zeros.
bool ParseField(std::string_view field, uint64_t& value) {
  // 20 digits is the length of the largest uint64_t, 18446744073709551615. A 20-digit number above
  // it gets past this test and is refused by the from_chars error below.
  if (field.empty() || field.size() > 20) return false;
  if (field.size() > 1 && field[0] == '0') return false;
  if (!std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  return error == std::errc() && end == field.data() + field.size();
}

// Splits at every single space and needs exactly five fields: "KSXML 1 0 120 120" gives method 0
// and both lengths 120. Two spaces in a row make an empty field, which no comparison or ParseField
// accepts. On false, header may be partly filled.
bool ParseHeader(std::string_view line, Header& header) {
  std::string_view fields[5];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    // Tested before storing, so a sixth field ends the parse instead of writing past the array.
    if (count == 5) return false;
    fields[count++] = line.substr(start, space == std::string_view::npos ? space : space - start);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return count == 5 && fields[0] == kMagic && fields[1] == kVersion &&
         ParseField(fields[2], header.method) && ParseField(fields[3], header.length) &&
         ParseField(fields[4], header.decodedLength);
}

std::string MakeHeader(CompressionMethod method, size_t length, size_t decodedLength) {
  return std::string(kMagic) + " " + std::string(kVersion) + " " + std::to_string(int(method)) +
         " " + std::to_string(length) + " " + std::to_string(decodedLength) + "\n";
}

std::string Limit() { return std::to_string(kMaxDocumentLength >> 20) + " MiB"; }

// Frees the caller's tree when asked to, however sending ends.
class ReleaseGuard {
 public:
  // Holds a reference to the caller's pointer, so the caller sees null once the tree is freed.
  ReleaseGuard(bool release, mxml_node_t*& root) : mRelease(release), mRoot(root) {}
  ~ReleaseGuard() { Done(); }
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  // May run twice: the first call nulls the pointer, so the destructor then finds nothing to free.
  void Done() {
    if (mRelease && mRoot) {
      FreeTree(mRoot);
      mRoot = nullptr;
    }
  }

 private:
  bool mRelease;
  mxml_node_t*& mRoot;
};

}  // namespace

// Checks the form only: "KSXML 1 99 5 7" passes here.
bool IsXMLStreamHeaderLine(const std::string& line) {
  Header header;
  return ParseHeader(line, header);
}

bool IsEndOfConnection(const HierarchicalException& failure) {
  return failure.Has(net_error::kClass) || failure.Has(kErrorClass, kPeerLeft);
}

mxml_node_t* ReceiveXMLFromConnection(CSSLConnection* connection, int seconds,
                                      const std::string& headerLine, CDataCompressor* compressor,
                                      size_t maxLength) {
  if (!connection) Throw(kBadArgument, kWhenReceive, 0, "no connection given to receive from");
  const size_t limit = std::min(maxLength, kMaxDocumentLength);
  Header header;
  if (!ParseHeader(headerLine, header)) {
    Throw(kBadHeaderLine, kWhenReceive, 0,
          "the peer sent \"" + Printable(headerLine) +
              "\" where the header line of an XML message belongs");
  }
  // Checked on the full 64-bit number, before the cast to the enum below.
  if (!IsKnownCompressionMethod(header.method)) {
    Throw(kBadHeaderLine, kWhenReceive, 0,
          "the peer sent an XML message compressed with the unknown method " +
              std::to_string(header.method));
  }
  if (header.length > limit || header.decodedLength > limit) {
    Throw(kTooLarge, kWhenReceive, 0,
          "the peer announced an XML message of " + std::to_string(header.length) + " bytes (" +
              std::to_string(header.decodedLength) + " decoded), more than the limit of " +
              (limit == kMaxDocumentLength ? Limit() : std::to_string(limit) + " bytes"));
  }
  const auto method = static_cast<CompressionMethod>(header.method);
  // Without compression the bytes read are the document itself, so the lengths must agree.
  if (method == CompressionMethod::None && header.length != header.decodedLength) {
    Throw(kBadHeaderLine, kWhenReceive, 0,
          "the peer announced an uncompressed XML message with two different lengths (" +
              std::to_string(header.length) + " and " + std::to_string(header.decodedLength) + ")");
  }

  std::string payload;
  // A length of 2.5 MiB takes three reads: 1 MiB, 1 MiB and 0.5 MiB. The loop counts a chunk as
  // filled once Read returns, so it relies on Read to deliver all of it or throw.
  while (payload.size() < header.length) {
    const size_t chunk = std::min<size_t>(kReadChunk, header.length - payload.size());
    const size_t offset = payload.size();
    // Resizing may move the buffer, so the address for Read is taken afterwards.
    payload.resize(offset + chunk);
    connection->Read(payload.data() + offset, chunk, seconds);
  }

  std::string document;
  if (method == CompressionMethod::None) {
    document = std::move(payload);
  } else {
    // Declared outside the if so that the one-off compressor outlives the Decompress call.
    std::unique_ptr<CDataCompressor> oneOff;
    if (!compressor) {
      oneOff = std::make_unique<CDataCompressor>();
      compressor = oneOff.get();
    }
    document = compressor->Decompress(method, payload, header.decodedLength, limit);
  }
  return LoadText(document, "the XML message from the peer", kWhenReceive);
}

void SendXMLToConnection(CSSLConnection* connection, int seconds, CompressionMethod method,
                         CDataCompressor* compressor, bool release, mxml_node_t*& root,
                         const char* text) {
  // Comes before the argument checks, so that their exceptions also release the tree.
  ReleaseGuard guard(release, root);
  if (!connection) Throw(kBadArgument, kWhenSend, 0, "no connection given to send on");
  if (!text && !root) Throw(kBadArgument, kWhenSend, 0, "no XML document given to send");
  if (!IsKnownCompressionMethod(uint64_t(method))) {
    Throw(kBadArgument, kWhenSend, int(method),
          "unknown compression method " + std::to_string(int(method)));
  }
  // When both are given, text is sent and root is only released. The text is copied before the
  // tree is freed, so it may even point into that tree.
  std::string document = text ? std::string(text) : SaveCompactString(root);
  // The tree is no longer needed, so its memory is returned before compressing and before a write
  // that may wait.
  guard.Done();
  if (document.empty()) Throw(kBadArgument, kWhenSend, 0, "an empty text is not an XML message");
  if (document.size() > kMaxDocumentLength) {
    Throw(kTooLarge, kWhenSend, 0,
          "an XML message of " + std::to_string(document.size()) +
              " bytes is larger than the limit of " + Limit());
  }

  std::string compressed;
  if (method != CompressionMethod::None) {
    std::unique_ptr<CDataCompressor> oneOff;
    if (!compressor) {
      oneOff = std::make_unique<CDataCompressor>();
      compressor = oneOff.get();
    }
    compressed = compressor->Compress(method, document);
    // Equal size counts as no gain: 100 bytes that compress to 100 go out as method 0, sparing the
    // receiver the decoding.
    if (compressed.size() >= document.size()) method = CompressionMethod::None;
  }
  // Follows method after the possible fallback, so the header always names the form that is really
  // sent.
  const std::string& payload = method == CompressionMethod::None ? document : compressed;
  // Header and document in one write, so that a small message leaves in one segment.
  std::string message = MakeHeader(method, payload.size(), document.size());
  message += payload;
  connection->Write(message.data(), message.size(), seconds);
}

void SendXMLTextToConnection(CSSLConnection* connection, int seconds, std::string_view document) {
  if (!connection) Throw(kBadArgument, kWhenSend, 0, "no connection given to send on");
  if (document.empty()) Throw(kBadArgument, kWhenSend, 0, "an empty text is not an XML message");
  if (document.size() > kMaxDocumentLength) {
    Throw(kTooLarge, kWhenSend, 0,
          "an XML message of " + std::to_string(document.size()) +
              " bytes is larger than the limit of " + Limit());
  }
  // Header and document in one write, as SendXMLToConnection sends them.
  std::string message = MakeHeader(CompressionMethod::None, document.size(), document.size());
  // Makes room for the whole message, so that appending the document does not reallocate again.
  message.reserve(message.size() + document.size());
  message += document;
  connection->Write(message.data(), message.size(), seconds);
}

}  // namespace XMLHelper
