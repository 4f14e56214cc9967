// libFuzzer target: the decoding of text in an unknown character set (byte order marks,
// strict UTF-8, detection) and in named ones, and the plain text reader built on it. The
// first byte picks the named character set, the rest is the text.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzDocument.h"
#include "formats/FormatText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr size_t kMaxUnits = size_t(1) << 20;
  std::u16string decoded = KsDecodeText(bytes, kMaxUnits);
  // Every input byte gives at most two units (a UTF-16 pair or U+FFFD each), whatever the
  // character set; more means the decoder made text up.
  if (decoded.size() > 2 * size + 2) KsFuzzFail("decoded text longer than twice the input", size);
  KsIsStrictUTF8(bytes, false);
  KsIsStrictUTF8(bytes, true);
  if (size > 0) {
    static const char* const kCharsets[] = {
        "UTF-8",     "UTF-16LE", "UTF-16BE", "UTF-32", "CP1252",   "ISO-8859-1",     "ISO-8859-2",
        "SHIFT_JIS", "EUC-JP",   "GB18030",  "KOI8-R", "US-ASCII", "no-such-charset"};
    const char* charset = kCharsets[data[0] % (sizeof(kCharsets) / sizeof(kCharsets[0]))];
    std::u16string named;
    KsDecodeTextAs(bytes.substr(1), charset, named);
  }
  KsFuzzRead(KsReadPlainText, data, size, "fuzz.txt");
  return 0;
}
