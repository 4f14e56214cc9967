// libFuzzer target: the decompression of message bodies on any bytes. The first byte picks
// the method, the next three give the length the header would announce (up to 1 MiB, so
// that a run is not spent compressing large outputs again); the rest is the body. What decodes must
// have exactly that length, and must compress and decode back to itself. Threads: libFuzzer's one
// thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/HierarchicalException.h"
#include "xml/CDataCompressor.h"

namespace {

constexpr size_t kCap = size_t(1) << 20;

[[noreturn]] void Fail(const char* what, size_t size) {
  std::fprintf(stderr, "fuzz: %s (%zu)\n", what, size);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto method = static_cast<CompressionMethod>(data[0] % 4);
  const size_t decodedLength =
      (size_t(data[1]) | size_t(data[2]) << 8 | size_t(data[3]) << 16) & (kCap - 1);
  const std::string body(reinterpret_cast<const char*>(data) + 4, size - 4);
  // One compressor for all inputs, as a connection keeps its own across messages: a stream
  // that failed must not spoil the next one.
  static CDataCompressor compressor;
  std::string decoded;
  try {
    decoded = compressor.Decompress(method, body, decodedLength, kCap);
  } catch (const HierarchicalException&) {
    return 0;
  }
  if (decoded.size() != decodedLength) Fail("decoded to another length", decoded.size());
  if (decoded.empty()) return 0;
  const std::string again = compressor.Compress(method, decoded);
  if (compressor.Decompress(method, again, decoded.size(), kCap) != decoded) {
    Fail("compressed and decoded to other bytes", decoded.size());
  }
  return 0;
}
