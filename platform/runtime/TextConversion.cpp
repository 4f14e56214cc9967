/*
 * Converts text between UTF-8 and UTF-16 and checks or repairs UTF-8. Everything that reads UTF-8
 * goes through one decoder, so conversion, validation and repair agree on what is ill-formed. The
 * decoder moves the caller's index itself, which is why those loops have no increment of their
 * own. Whatever writes UTF-8 passes code points to one encoder that does no checking.
 */
#include "runtime/TextConversion.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; ill-formed input gives U+FFFD and
// advances past the longest bad prefix (at least one byte).
char32_t DecodeUTF8(const std::string& text, size_t& i, bool& wellFormed) {
  auto byte = [&](size_t k) { return uint8_t(text[k]); };
  uint8_t b0 = byte(i);
  wellFormed = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length;
  char32_t cp;
  char32_t minimum;
  // The lead byte gives the sequence length, its payload bits and the smallest code point that
  // needs that length. A stray continuation byte or a lead of 0xF8 and above matches no case and
  // is consumed alone.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    wellFormed = false;
    return kReplacement;
  }
  size_t k = i + 1;
  for (int n = 1; n < length; ++n, ++k) {
    if (k >= text.size() || (byte(k) & 0xC0) != 0x80) {
      // The byte that broke the sequence is not consumed, since it may start a character: E2 82 41
      // gives U+FFFD and then "A".
      i = k;
      wellFormed = false;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  // The bit patterns alone let overlong forms through: C0 80 decodes to 0, below the minimum 0x80.
  // Here the whole sequence is already consumed, so it gives a single U+FFFD.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    wellFormed = false;
    return kReplacement;
  }
  return cp;
}

void EncodeUTF8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string KsUTF8ToUTF16(const std::string& utf8) {
  std::u16string out;
  // Enough for any input: a unit comes from at least one byte, and a surrogate pair from four.
  out.reserve(utf8.size());
  bool ok;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = DecodeUTF8(utf8, i, ok);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give
      // DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string KsUTF16ToUTF8(const std::u16string& utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    EncodeUTF8(cp, out);
  }
  return out;
}

bool KsIsValidUTF8(const std::string& text) {
  bool ok;
  for (size_t i = 0; i < text.size();) {
    DecodeUTF8(text, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::string KsRepairUTF8(const std::string& text) {
  if (KsIsValidUTF8(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  bool ok;
  for (size_t i = 0; i < text.size();) EncodeUTF8(DecodeUTF8(text, i, ok), out);
  return out;
}
