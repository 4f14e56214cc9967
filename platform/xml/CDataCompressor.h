// CDataCompressor: compression of message documents with bzip2, zstd or xz (LZMA2).
//
// One instance serves one connection in both directions and keeps the library contexts
// between messages. Threads: Compress and Decompress may run at the same time on two
// threads (each direction has its own lock); calls of one direction wait for each other.
// Results are plain strings owned by the caller. Failures throw HierarchicalException
// of class "XMLh" (numbers in xml/XMLHelper.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The numbers travel in the message header line; never renumber them.
enum class CompressionMethod : uint8_t {
  None = 0,
  Bzip2 = 1,
  Zstd = 2,
  Lzma2 = 3,  // an .xz stream (LZMA2 filter, CRC64 check)
};

// True for the numbers above.
bool IsKnownCompressionMethod(uint64_t number);
// "none", "bzip2", "zstd", "lzma2", or "unknown" for log lines and error texts.
const char* CompressionMethodName(CompressionMethod method);

class CDataCompressor {
 public:
  CDataCompressor();
  ~CDataCompressor();
  CDataCompressor(const CDataCompressor&) = delete;
  CDataCompressor& operator=(const CDataCompressor&) = delete;

  // The bytes compressed with method; None returns them unchanged.
  std::string Compress(CompressionMethod method, const std::string& data);

  // The bytes decoded from data, which must decode to exactly decodedLength bytes.
  // decodedLength over cap fails with "too large" before anything is allocated; a stream
  // that would decode to more than decodedLength is stopped there (at most one byte past
  // it is ever produced) and fails, as do a shorter result, trailing bytes after the
  // stream and a corrupt stream. None requires data.size() == decodedLength.
  std::string Decompress(CompressionMethod method, const std::string& data, size_t decodedLength,
                         size_t cap);

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};
