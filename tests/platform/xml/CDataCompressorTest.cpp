// Compression round trips, exact-length decoding and refusal of streams that decode to
// more than they announce.
#include <gtest/gtest.h>
#include <zstd.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "XMLTestSupport.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLHelper.h"

namespace {

using XMLHelper::kDecompressionFailed;
using XMLHelper::kTooLarge;
using xmltest::ExpectXMLh;

// Passed as the upper limit on the announced length, apart from the announced length itself; the
// length check below replaces it with 4999 to reach the other refusal.
constexpr size_t kCap = XMLHelper::kMaxDocumentLength;
// None is included for the checks that hold for plain copies too, such as the round trip and the
// exact length.
const CompressionMethod kMethods[] = {CompressionMethod::None, CompressionMethod::Bzip2,
                                      CompressionMethod::Zstd, CompressionMethod::Lzma2};
// Without None, for the tests that need a real compressed stream to damage or to blow up.
const CompressionMethod kCompressing[] = {CompressionMethod::Bzip2, CompressionMethod::Zstd,
                                          CompressionMethod::Lzma2};

// The same count and seed give the same bytes on every run, so a failure can be repeated. The cast
// keeps the low eight bits of each generated number.
std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = char(generator());
  return bytes;
}

// Appends whole entries of 46 bytes and then cuts, so the length is exact but the text may stop
// inside a tag: for 5000, 109 entries make 5014 bytes and the last 14 are dropped.
std::string Repetitive(size_t count) {
  std::string text;
  while (text.size() < count) text += "<Entry><Path>/srv/data/file.txt</Path></Entry>";
  text.resize(count);
  return text;
}

// One compressor serves all methods and inputs in turn, so state left over from one call would
// spoil a later one. The inputs cover empty, a single byte, highly repetitive text and data that
// does not shrink.
TEST(CDataCompressor, EachMethodRoundTrips) {
  const std::string inputs[] = {"", "x", Repetitive(200000), RandomBytes(1 << 20, 1)};
  CDataCompressor compressor;
  for (CompressionMethod method : kMethods) {
    for (const std::string& input : inputs) {
      SCOPED_TRACE(std::string(CompressionMethodName(method)) + " " + std::to_string(input.size()));
      const std::string packed = compressor.Compress(method, input);
      EXPECT_EQ(compressor.Decompress(method, packed, input.size(), kCap), input);
      // The ratio is checked on the repetitive input alone: 200000 bytes must pack into fewer than
      // 20000. Random bytes cannot shrink like that, and None does not compress.
      if (method != CompressionMethod::None && input.size() == 200000) {
        EXPECT_LT(packed.size(), input.size() / 10);
      }
    }
  }
}

// The stream holds 5000 bytes, so announcing one byte fewer or one more must both fail. A decoder
// that stopped quietly at 4999, or returned a short result for 5001, would be caught here.
TEST(CDataCompressor, DecodedLengthMustMatchExactly) {
  CDataCompressor compressor;
  const std::string input = Repetitive(5000);
  for (CompressionMethod method : kMethods) {
    SCOPED_TRACE(CompressionMethodName(method));
    const std::string packed = compressor.Compress(method, input);
    ExpectXMLh(kDecompressionFailed, [&] { compressor.Decompress(method, packed, 4999, kCap); });
    ExpectXMLh(kDecompressionFailed, [&] { compressor.Decompress(method, packed, 5001, kCap); });
    // Here the announced length is right but lies above the limit of 4999, so the refusal is
    // kTooLarge and not a decoding failure.
    ExpectXMLh(kTooLarge, [&] { compressor.Decompress(method, packed, 5000, 4999); });
    // The compressor stays usable after a refusal.
    EXPECT_EQ(compressor.Decompress(method, packed, 5000, kCap), input);
  }
}

TEST(CDataCompressor, DamagedStreamsAreRefused) {
  CDataCompressor compressor;
  // The random tail does not compress, which keeps the packed stream long enough for cutting it in
  // half or changing its middle byte to be real damage.
  const std::string input = Repetitive(100000) + RandomBytes(1000, 2);
  for (CompressionMethod method : kCompressing) {
    SCOPED_TRACE(CompressionMethodName(method));
    const std::string packed = compressor.Compress(method, input);
    std::string flipped = packed;
    // An exclusive or with a nonzero value is certain to change the byte, while the stream keeps
    // its length.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x5A);
    // Covers no stream, two truncations, surplus bytes, a changed byte and noise of the right
    // length. The doubled stream consists of two valid ones, so a decoder that simply carried on
    // would produce twice the announced length.
    const std::string damaged[] = {
        "",
        packed.substr(0, packed.size() / 2),
        packed.substr(0, packed.size() - 1),
        packed + "trailing",
        packed + packed,
        flipped,
        RandomBytes(packed.size(), 3),
    };
    for (const std::string& bytes : damaged) {
      ExpectXMLh(kDecompressionFailed,
                 [&] { compressor.Decompress(method, bytes, input.size(), kCap); });
    }
  }
}

TEST(CDataCompressor, BombsStopAtTheAnnouncedLength) {
  // 32 MiB of zeros packs into a few kilobytes; announced as 1000 bytes it must be refused
  // after at most that much output, which also keeps this test fast.
  const std::string zeros(size_t(32) << 20, '\0');
  CDataCompressor compressor;
  for (CompressionMethod method : kCompressing) {
    SCOPED_TRACE(CompressionMethodName(method));
    const std::string bomb = compressor.Compress(method, zeros);
    // Confirms that the input really is a bomb: 32 MiB held in less than 64 KiB.
    EXPECT_LT(bomb.size(), size_t(64) << 10);
    ExpectXMLh(kDecompressionFailed, [&] { compressor.Decompress(method, bomb, 1000, kCap); });
  }
}

TEST(CDataCompressor, ZstdFrameWithoutDeclaredSizeIsStoppedToo) {
  // A streamed frame does not declare its decoded size, so only the output bound stops it.
  const std::string zeros(size_t(16) << 20, '\0');
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // The loops below do not enlarge this buffer and would spin if it filled up, so it has to hold
  // the whole frame from the start.
  std::string frame(ZSTD_compressBound(zeros.size()), '\0');
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  constexpr size_t kChunk = 1 << 20;
  // 16 MiB is a whole number of 1 MiB chunks, so the fixed chunk length does not run past the end
  // of the zeros.
  for (size_t offset = 0; offset < zeros.size(); offset += kChunk) {
    ZSTD_inBuffer in{zeros.data() + offset, kChunk, 0};
    while (in.pos < in.size) ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
  }
  // Ending the frame in a separate call with no input matters: given the whole input with
  // ZSTD_e_end in the first call, the library could record the size. The return value is what
  // remains to be flushed, so zero means the frame is complete.
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(context, &out, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  // Drops the unused rest of the buffer, which would otherwise count as bytes after the frame.
  frame.resize(out.pos);
  // Checks the premise of the test; with a declared size the refusal could come from the frame
  // header instead of the output bound.
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  CDataCompressor compressor;
  ExpectXMLh(kDecompressionFailed,
             [&] { compressor.Decompress(CompressionMethod::Zstd, frame, 1000, kCap); });
}

TEST(CDataCompressor, BothDirectionsMayRunAtOnce) {
  // A connection's receiving and sending threads share one compressor.
  CDataCompressor compressor;
  const std::string input = Repetitive(50000);
  std::atomic<int> mismatches{0};
  // Each thread runs this whole function, so both compress and decompress, 30 round trips apiece,
  // whatever the thread names suggest. Mismatches are counted atomically and checked once both
  // have ended.
  auto work = [&] {
    for (int i = 0; i < 10; ++i) {
      for (CompressionMethod method : kCompressing) {
        const std::string packed = compressor.Compress(method, input);
        if (compressor.Decompress(method, packed, input.size(), kCap) != input) ++mismatches;
      }
    }
  };
  std::thread sender(work);
  std::thread receiver(work);
  sender.join();
  receiver.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

namespace {

// The peak does not fall when memory is released, so the difference of two calls also shows memory
// that was taken and given back in between. Linux reports this value in KiB.
long PeakResidentKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

// A header may announce up to the limit while the stream holds a few bytes: the receiver
// must not commit memory for the announced size before the stream yields it. Each method
// runs in a child process so that its peak memory is its own.
TEST(CDataCompressorDeathTest, ForgedDecodedLengthCommitsNoMemory) {
  // In this style the child starts the test binary again and runs this test up to the checked
  // statement, rather than continuing from a fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t forged = XMLHelper::kMaxDocumentLength;
  for (auto method :
       {CompressionMethod::Bzip2, CompressionMethod::Zstd, CompressionMethod::Lzma2}) {
    SCOPED_TRACE(CompressionMethodName(method));
    CDataCompressor compressor;
    // A genuine stream of 100 bytes, so the decoder starts normally and finds out late that the
    // announced length is false.
    const std::string stream = compressor.Compress(method, std::string(100, 'x'));
    // The child reports through its exit code: 0 if its peak grew by less than 8 MiB. The expected
    // refusal is swallowed, because memory is what is measured here.
    EXPECT_EXIT(
        {
          const long before = PeakResidentKiB();
          try {
            CDataCompressor receiver;
            // The limit equals the announced length, so the call is not turned away as too large
            // before decoding begins.
            receiver.Decompress(method, stream, forged, forged);
          } catch (const HierarchicalException&) {
          }
          std::exit(PeakResidentKiB() - before < 8 * 1024 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}
