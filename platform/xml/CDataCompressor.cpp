/*
 * Turns a message document into compressed bytes and back with bzip2, zstd or xz, or passes it
 * through unchanged. A call to Compress or Decompress takes the lock of its direction and goes to
 * one codec routine in Impl, which owns the zstd contexts and the xz decoder reused from message
 * to message. Compression works in one pass into a buffer of worst-case size that is then cut to
 * length. Decompression first checks the announced length against the cap, then loops: make room,
 * decode, count the produced bytes. Every streaming decode that completes passes through
 * CheckedOutput, which insists on the exact announced length, while failures leave by exception.
 */
#include "xml/CDataCompressor.h"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>

#include "xml/XMLHelper.h"
#include "xml/XMLInternal.h"

using XMLHelper::Internal::Throw;

namespace {

// The three settings below act on the sending side only. Each stream carries what its decoder
// needs, so changing them leaves the decoding code as it is.
constexpr int kZstdLevel = 3;
constexpr int kBzip2BlockSize = 9;  // in 100 kB units, the library's best
constexpr uint32_t kXzPreset = 6;   // liblzma's default trade-off
// Room for the xz decoder's own state beyond a dictionary as large as the document.
constexpr uint64_t kXzMemoryAllowance = uint64_t(16) << 20;

// error is the library's own code, or 0 when the failure was found here. Being noreturn, it can
// end a branch without a return value after it.
[[noreturn]] void CompressFailed(CompressionMethod method, int error, const std::string& why) {
  Throw(
      XMLHelper::kCompressionFailed, XMLHelper::kWhenCompress, error,
      std::string("cannot compress a message with ") + CompressionMethodName(method) + ": " + why);
}

// why continues the sentence begun here, so callers pass a predicate: "is corrupt" becomes "the
// zstd data of a message is corrupt".
[[noreturn]] void DecompressFailed(CompressionMethod method, int error, const std::string& why) {
  Throw(XMLHelper::kDecompressionFailed, XMLHelper::kWhenDecompress, error,
        std::string("the ") + CompressionMethodName(method) + " data of a message " + why);
}

std::string Announced(size_t decodedLength) {
  return "the announced " + std::to_string(decodedLength) + " bytes";
}

// The end of a streaming decode: out holds produced bytes of the document, leftover input
// bytes were not consumed. Anything but exactly the announced length is refused.
std::string CheckedOutput(CompressionMethod method, std::string out, size_t produced,
                          size_t leftover, size_t decodedLength) {
  // Excess output is tested first, so a stream that is both too long and followed by other bytes
  // is reported as too long.
  if (produced > decodedLength) {
    DecompressFailed(method, 0, "decodes to more than " + Announced(decodedLength));
  }
  if (leftover != 0) DecompressFailed(method, 0, "has bytes after its stream");
  if (produced != decodedLength) {
    DecompressFailed(
        method, 0,
        "decodes to " + std::to_string(produced) + " bytes instead of " + Announced(decodedLength));
  }
  // The buffer is usually larger than the document, by the sentinel byte at least, so the unused
  // zero bytes are cut off here.
  out.resize(produced);
  return out;
}

// The output of a streaming decode grows with what the stream really yields, so a forged
// decoded length in a header costs nothing until the bytes come. limit is the announced
// length plus the one sentinel byte that shows a stream going on beyond it.
class GrowingOutput {
 public:
  // The first size is four times the input, but at least 64 KiB and at most the limit. For
  // 1,000,000 announced bytes and 100 input bytes it starts at 65,536, doubles to 524,288 and then
  // stops at 1,000,001. An announced length of 0 still gives one byte, so the decoder has room to
  // reach the end of an empty document.
  GrowingOutput(size_t decodedLength, size_t inputLength)
      : mLimit(decodedLength + 1),
        mBuffer(std::min(mLimit, std::max<size_t>(kFirstChunk, inputLength * 4)), '\0') {}

  // Room after what was produced; grows the buffer when it is full and the limit allows.
  // Returns false when the limit is reached.
  bool MakeRoom(size_t produced) {
    if (produced < mBuffer.size()) return true;
    if (mBuffer.size() >= mLimit) return false;
    // Growing may move the buffer, so a pointer from At is good only until the next MakeRoom; the
    // decode loops fetch it again each round.
    mBuffer.resize(std::min(mLimit, mBuffer.size() * 2));
    return true;
  }
  char* At(size_t produced) { return mBuffer.data() + produced; }
  size_t RoomAfter(size_t produced) const { return mBuffer.size() - produced; }
  // Gives the buffer away, so it must be the last use of the object.
  std::string Take() { return std::move(mBuffer); }

 private:
  static constexpr size_t kFirstChunk = size_t(64) << 10;
  size_t mLimit;
  std::string mBuffer;
};

}  // namespace

// Takes the wide number before it is narrowed to the enum's single byte: 256 would become 0 there
// and pass for None. The bound must follow the highest enumerator.
bool IsKnownCompressionMethod(uint64_t number) { return number <= 3; }

const char* CompressionMethodName(CompressionMethod method) {
  switch (method) {
    case CompressionMethod::None:
      return "none";
    case CompressionMethod::Bzip2:
      return "bzip2";
    case CompressionMethod::Zstd:
      return "zstd";
    case CompressionMethod::Lzma2:
      return "lzma2";
  }
  // Reached when a number outside the enum was cast to it, so error texts can name such a method
  // too.
  return "unknown";
}

struct CDataCompressor::Impl {
  // Guards zstdCompressor, including its creation on first use.
  std::mutex compressLock;
  ZSTD_CCtx* zstdCompressor = nullptr;

  // Guards zstdDecompressor and xzDecoder, whose state belongs to one message at a time. bzip2 has
  // no member here because its stream lives within a single call.
  std::mutex decompressLock;
  ZSTD_DCtx* zstdDecompressor = nullptr;
  lzma_stream xzDecoder = LZMA_STREAM_INIT;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // A context that was never created is still null, which the zstd free functions accept; lzma_end
  // likewise accepts a stream that was only initialised.
  ~Impl() {
    ZSTD_freeCCtx(zstdCompressor);
    ZSTD_freeDCtx(zstdDecompressor);
    lzma_end(&xzDecoder);
  }

  std::string CompressBzip2(const std::string& data);
  std::string CompressZstd(const std::string& data);
  std::string CompressXz(const std::string& data);
  std::string DecompressBzip2(const std::string& data, size_t decodedLength);
  std::string DecompressZstd(const std::string& data, size_t decodedLength);
  std::string DecompressXz(const std::string& data, size_t decodedLength);
};

CDataCompressor::CDataCompressor() : mImpl(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
CDataCompressor::~CDataCompressor() = default;

std::string CDataCompressor::Compress(CompressionMethod method, const std::string& data) {
  std::lock_guard<std::mutex> lock(mImpl->compressLock);
  switch (method) {
    case CompressionMethod::None:
      return data;
    case CompressionMethod::Bzip2:
      return mImpl->CompressBzip2(data);
    case CompressionMethod::Zstd:
      return mImpl->CompressZstd(data);
    case CompressionMethod::Lzma2:
      return mImpl->CompressXz(data);
  }
  Throw(XMLHelper::kBadArgument, XMLHelper::kWhenCompress, int(method),
        "unknown compression method " + std::to_string(int(method)));
}

std::string CDataCompressor::Decompress(CompressionMethod method, const std::string& data,
                                        size_t decodedLength, size_t cap) {
  // The cap comes before everything else and holds for None as well; the decoders size their
  // buffers and memory limits from decodedLength afterwards.
  if (decodedLength > cap) {
    Throw(XMLHelper::kTooLarge, XMLHelper::kWhenDecompress, 0,
          "a message announces " + std::to_string(decodedLength) +
              " decoded bytes, more than the limit of " + std::to_string(cap));
  }
  // Handled before the lock, since a plain copy touches none of the shared decoders.
  if (method == CompressionMethod::None) {
    if (data.size() != decodedLength) {
      DecompressFailed(
          method, 0,
          "holds " + std::to_string(data.size()) + " bytes instead of " + Announced(decodedLength));
    }
    return data;
  }
  // Even an empty document compresses to a few bytes of header and trailer, so no input at all is
  // never a valid stream.
  if (data.empty()) DecompressFailed(method, 0, "is empty");
  std::lock_guard<std::mutex> lock(mImpl->decompressLock);
  switch (method) {
    case CompressionMethod::Bzip2:
      return mImpl->DecompressBzip2(data, decodedLength);
    case CompressionMethod::Zstd:
      return mImpl->DecompressZstd(data, decodedLength);
    case CompressionMethod::Lzma2:
      return mImpl->DecompressXz(data, decodedLength);
    case CompressionMethod::None:
      break;
  }
  Throw(XMLHelper::kBadArgument, XMLHelper::kWhenDecompress, int(method),
        "unknown compression method " + std::to_string(int(method)));
}

// ---- bzip2 ----

std::string CDataCompressor::Impl::CompressBzip2(const std::string& data) {
  // The library counts in unsigned int; the worst case grows by 1 % plus 600 bytes.
  if (data.size() > UINT_MAX / 2) {
    CompressFailed(CompressionMethod::Bzip2, 0, "the document is too large for bzip2");
  }
  // The limit of UINT_MAX / 2 keeps this sum within unsigned int: about 2.15 billion bytes plus 1
  // % and 600 stays near 2.17 billion. The library reads length as the room available and
  // overwrites it with the size used.
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(length, '\0');
  const int result =
      BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), kBzip2BlockSize, 0, 0);
  if (result != BZ_OK) CompressFailed(CompressionMethod::Bzip2, result, "library error");
  out.resize(length);
  return out;
}

std::string CDataCompressor::Impl::DecompressBzip2(const std::string& data, size_t decodedLength) {
  const auto method = CompressionMethod::Bzip2;
  // The library's counters are unsigned int. decodedLength must stay below UINT_MAX, not just
  // reach it, because the output limit is one byte larger.
  if (data.size() > UINT_MAX || decodedLength >= UINT_MAX) {
    DecompressFailed(method, 0, "is too large for bzip2");
  }
  bz_stream stream{};
  int result = BZ2_bzDecompressInit(&stream, 0, 0);
  if (result != BZ_OK) DecompressFailed(method, result, "cannot be decoded: library error");
  // Releases the decoder on every way out, including the exceptions thrown in the loop. It is
  // declared only after a successful init, so there is always something to end.
  struct End {
    bz_stream* stream;
    ~End() { BZ2_bzDecompressEnd(stream); }
  } end{&stream};
  GrowingOutput out(decodedLength, data.size());
  size_t produced = 0;
  stream.next_in = const_cast<char*>(data.data());
  stream.avail_in = static_cast<unsigned int>(data.size());
  for (;;) {
    if (!out.MakeRoom(produced)) {
      DecompressFailed(method, 0, "decodes to more than " + Announced(decodedLength));
    }
    stream.next_out = out.At(produced);
    stream.avail_out = static_cast<unsigned int>(out.RoomAfter(produced));
    const unsigned int inBefore = stream.avail_in;
    const unsigned int outBefore = stream.avail_out;
    result = BZ2_bzDecompress(&stream);
    // Counted before the result is examined, because the call that reports the end of the stream
    // may also deliver the last bytes.
    produced += outBefore - stream.avail_out;
    if (result == BZ_STREAM_END) break;
    if (result != BZ_OK) DecompressFailed(method, result, "is corrupt");
    // A full output buffer only means another round. With room left, either the input has run out
    // or the call moved nothing, and repeating it would loop forever.
    if (stream.avail_out != 0 &&
        (stream.avail_in == 0 || (stream.avail_in == inBefore && stream.avail_out == outBefore))) {
      DecompressFailed(method, 0, "ends before its stream is complete");
    }
  }
  return CheckedOutput(method, out.Take(), produced, stream.avail_in, decodedLength);
}

// ---- zstd ----

std::string CDataCompressor::Impl::CompressZstd(const std::string& data) {
  const auto method = CompressionMethod::Zstd;
  if (!zstdCompressor) {
    zstdCompressor = ZSTD_createCCtx();
    if (!zstdCompressor) CompressFailed(method, 0, "out of memory");
    // The checksum lets the receiver tell a damaged frame from a good one; the parameters
    // stay with the context for every later frame.
    const size_t level =
        ZSTD_CCtx_setParameter(zstdCompressor, ZSTD_c_compressionLevel, kZstdLevel);
    const size_t checksum = ZSTD_CCtx_setParameter(zstdCompressor, ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(level) || ZSTD_isError(checksum)) {
      // The context is dropped so that the next call builds it afresh. If it stayed, the null test
      // above would skip the setup and later frames would go out with the wrong parameters.
      ZSTD_freeCCtx(zstdCompressor);
      zstdCompressor = nullptr;
      CompressFailed(method, 0, "cannot set the compression parameters");
    }
  }
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t result =
      ZSTD_compress2(zstdCompressor, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(result)) {
    CompressFailed(method, int(ZSTD_getErrorCode(result)), ZSTD_getErrorName(result));
  }
  out.resize(result);
  return out;
}

std::string CDataCompressor::Impl::DecompressZstd(const std::string& data, size_t decodedLength) {
  const auto method = CompressionMethod::Zstd;
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) DecompressFailed(method, 0, "is not a zstd frame");
  // An early refusal from the header alone. It covers just the first frame and only if that
  // declares a size; the growing buffer enforces the limit for the rest.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > decodedLength) {
    DecompressFailed(
        method, 0,
        "declares " + std::to_string(declared) + " bytes, more than " + Announced(decodedLength));
  }
  if (!zstdDecompressor) zstdDecompressor = ZSTD_createDCtx();
  if (!zstdDecompressor) DecompressFailed(method, 0, "cannot be decoded: out of memory");
  // An earlier message may have failed in the middle of a frame; without the reset its leftover
  // state would be applied to this one.
  ZSTD_DCtx_reset(zstdDecompressor, ZSTD_reset_session_only);
  GrowingOutput out(decodedLength, data.size());
  size_t produced = 0;
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  // Any nonzero value serves to enter the loop; the decoder's answer replaces it in the first
  // round.
  size_t result = 1;
  // result 0: a frame is complete and flushed; further input starts another frame.
  while (result != 0 || input.pos < input.size) {
    if (!out.MakeRoom(produced)) {
      DecompressFailed(method, 0, "decodes to more than " + Announced(decodedLength));
    }
    ZSTD_outBuffer output{out.At(produced), out.RoomAfter(produced), 0};
    result = ZSTD_decompressStream(zstdDecompressor, &output, &input);
    produced += output.pos;
    if (ZSTD_isError(result)) {
      DecompressFailed(method, int(ZSTD_getErrorCode(result)),
                       std::string("is corrupt: ") + ZSTD_getErrorName(result));
    }
    // Room left over with all input read means the decoder waits for bytes that never come.
    if (result != 0 && output.pos < output.size && input.pos == input.size) {
      DecompressFailed(method, 0, "ends before its stream is complete");
    }
  }
  // The loop ends only with all input read, so leftover is 0 here. Bytes after a frame were
  // already taken as the start of another one and fail in the loop if they are not.
  return CheckedOutput(method, out.Take(), produced, input.size - input.pos, decodedLength);
}

// ---- xz (LZMA2) ----

std::string CDataCompressor::Impl::CompressXz(const std::string& data) {
  const auto method = CompressionMethod::Lzma2;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, kXzPreset)) CompressFailed(method, 0, "unsupported preset");
  // A dictionary larger than the document gains nothing and costs the receiver memory.
  if (data.size() < options.dict_size) {
    // A 100,000 byte document gets a dictionary of 100,000 bytes, one of 1,000 bytes gets the
    // library's minimum of 4,096. The cast loses nothing, as the size is below a 32-bit value.
    options.dict_size = std::max<uint32_t>(LZMA_DICT_SIZE_MIN, uint32_t(data.size()));
  }
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t position = 0;
  const lzma_ret result = lzma_stream_buffer_encode(
      filters, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
      data.size(), reinterpret_cast<uint8_t*>(out.data()), &position, out.size());
  if (result != LZMA_OK) CompressFailed(method, int(result), "library error");
  out.resize(position);
  return out;
}

std::string CDataCompressor::Impl::DecompressXz(const std::string& data, size_t decodedLength) {
  const auto method = CompressionMethod::Lzma2;
  // The memory limit keeps a forged header from making the decoder reserve a huge
  // dictionary before a single byte is decoded.
  lzma_ret result =
      lzma_stream_decoder(&xzDecoder, uint64_t(decodedLength) + kXzMemoryAllowance, 0);
  if (result != LZMA_OK) DecompressFailed(method, int(result), "cannot be decoded: library error");
  GrowingOutput out(decodedLength, data.size());
  size_t produced = 0;
  // Initialising the decoder again leaves the input and output pointers alone, so they are set for
  // each message; the old ones point into buffers of an earlier call.
  xzDecoder.next_in = reinterpret_cast<const uint8_t*>(data.data());
  xzDecoder.avail_in = data.size();
  for (;;) {
    if (!out.MakeRoom(produced)) {
      DecompressFailed(method, 0, "decodes to more than " + Announced(decodedLength));
    }
    xzDecoder.next_out = reinterpret_cast<uint8_t*>(out.At(produced));
    xzDecoder.avail_out = out.RoomAfter(produced);
    const size_t outBefore = xzDecoder.avail_out;
    // LZMA_FINISH is right from the first round because the whole input is already in place.
    result = lzma_code(&xzDecoder, LZMA_FINISH);
    produced += outBefore - xzDecoder.avail_out;
    if (result == LZMA_STREAM_END) break;
    switch (result) {
      case LZMA_OK:
        break;
      // A message announcing 1 MiB may use 17 MiB, so a stream asking for a 64 MiB dictionary ends
      // here.
      case LZMA_MEMLIMIT_ERROR:
        DecompressFailed(method, int(result),
                         "needs more decoder memory than a message of its size may use");
      case LZMA_FORMAT_ERROR:
        DecompressFailed(method, int(result), "is not an xz stream");
      // The library reports this only after repeated calls without progress; the first such call
      // still returns LZMA_OK. MakeRoom has ensured output room, so what is lacking is input.
      case LZMA_BUF_ERROR:
        DecompressFailed(method, int(result), "ends before its stream is complete");
      default:
        DecompressFailed(method, int(result), "is corrupt");
    }
  }
  // The decoder was opened without the flag for concatenated streams and stops after the first
  // one, so anything behind it remains in avail_in and is refused here.
  return CheckedOutput(method, out.Take(), produced, xzDecoder.avail_in, decodedLength);
}
