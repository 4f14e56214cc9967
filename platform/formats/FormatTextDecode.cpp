// The decoding of text bytes into UTF-16 for every reader: byte order marks, strict UTF-8,
// detection with uchardet, conversion with iconv; and the small helpers that fill a
// document's text and fields.
// Threads: any; every call has its own iconv and uchardet handles.
#include <errno.h>
#include <iconv.h>
#include <uchardet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/FormatText.h"

namespace {

constexpr size_t kDetectionBytes = size_t(64) << 10;
constexpr size_t kAppendChunk = size_t(64) << 10;
constexpr char16_t kReplacement = 0xFFFD;
constexpr size_t kMaxCharsetName = 40;
// A field (a title; the people of a file of a thousand cards) stays a field, not a second
// text.
constexpr size_t kMaxFieldUnits = size_t(16) << 10;

void AppendCodePoint(std::u16string& out, uint32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(char16_t(0xD800 + (c >> 10)));
    out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(char16_t(c));
  }
}

// Decodes strict UTF-8 into out; false at the first ill-formed sequence (out then holds
// what came before it). A sequence cut by the end is dropped when cutEndOk.
bool DecodeStrictUTF8(std::string_view bytes, bool cutEndOk, std::u16string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (out) out->push_back(b);
      ++i;
      continue;
    }
    size_t length;
    uint32_t c;
    uint32_t minimum;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, c = b & 0x1F, minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, c = b & 0x0F, minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, c = b & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + length > n) {
      for (size_t k = i + 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return false;
      }
      return cutEndOk;
    }
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (out) AppendCodePoint(*out, c);
    i += length;
  }
  return true;
}

void DecodeUTF16(std::string_view bytes, bool bigEndian, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size() / 2;
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) {
    const char16_t unit = bigEndian ? char16_t((p[2 * i] << 8) | p[2 * i + 1])
                                    : char16_t(p[2 * i] | (p[2 * i + 1] << 8));
    out.push_back(unit);
  }
  if (bytes.size() % 2) out.push_back(kReplacement);
  // Lone surrogates would make ill-formed text downstream.
  for (size_t i = 0; i < out.size(); ++i) {
    const char16_t c = out[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
        ++i;
      } else {
        out[i] = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      out[i] = kReplacement;
    }
  }
}

void DecodeUTF32(std::string_view bytes, bool bigEndian, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size() / 4;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* q = p + 4 * i;
    const uint32_t c = bigEndian ? (uint32_t(q[0]) << 24) | (q[1] << 16) | (q[2] << 8) | q[3]
                                 : (uint32_t(q[3]) << 24) | (q[2] << 16) | (q[1] << 8) | q[0];
    AppendCodePoint(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? kReplacement : c);
  }
  if (bytes.size() % 4) out.push_back(kReplacement);
}

// Names of ISO-8859-1 and its ASCII subset, which files in these formats use for
// Windows-1252: it gives the 0x80-0x9F range the characters such files really mean (curly
// quotes, the euro sign); in ISO-8859-1 they are unused control codes.
bool IsLatin1Name(const std::string& upper) {
  static const char* const kNames[] = {"ISO-8859-1", "ISO8859-1", "ISO_8859-1",    "LATIN1",
                                       "US-ASCII",   "ASCII",     "ANSI_X3.4-1968"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* name) { return upper == name; });
}

// Converts with iconv; a byte that does not convert becomes U+FFFD and the conversion goes
// on after it.
bool Convert(std::string_view bytes, const std::string& charset, std::u16string& out) {
  iconv_t cd = iconv_open("UTF-16LE", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::u16string result;
  result.reserve(bytes.size());
  char buffer[16384];
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  auto flush = [&](char* end) {
    for (const char* q = buffer; q + 1 < end; q += 2) {
      result.push_back(
          char16_t(static_cast<unsigned char>(q[0]) | (static_cast<unsigned char>(q[1]) << 8)));
    }
  };
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    const int error = errno;
    flush(outPtr);
    if (rc != size_t(-1)) break;
    if (error == E2BIG) continue;
    result.push_back(kReplacement);
    if (error == EINVAL) break;  // a sequence cut by the end
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  out.swap(result);
  return true;
}

// UTF-8 with a few broken sequences (a stray byte somewhere in a long file) is still read
// as UTF-8, with U+FFFD for what is broken, rather than the whole file in another
// character set: at least eight well-formed sequences of several bytes for each broken one.
bool MostlyUTF8(std::string_view bytes) {
  size_t wellFormed = 0, broken = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t length = 2;
    while (length <= 4 && !DecodeStrictUTF8(bytes.substr(i, length), false, nullptr)) ++length;
    if (length <= 4) {
      ++wellFormed;
      i += length;
    } else {
      ++broken;
      ++i;
    }
  }
  return wellFormed > 0 && wellFormed >= 8 * broken;
}

std::string Detect(std::string_view bytes) {
  uchardet_t detector = uchardet_new();
  if (!detector) return {};
  // What tells character sets apart are the bytes above ASCII: the window begins shortly
  // before the first of them, however long an ASCII preamble is.
  const auto high = std::find_if(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  const size_t first = size_t(high - bytes.begin());
  bytes.remove_prefix(first > 1024 ? first - 1024 : 0);
  uchardet_handle_data(detector, bytes.data(), std::min(bytes.size(), kDetectionBytes));
  uchardet_data_end(detector);
  const char* found = uchardet_get_charset(detector);
  std::string charset = found ? found : "";
  uchardet_delete(detector);
  return charset;
}

void NormaliseLineEnds(std::u16string& text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r') {
      text[out++] = u'\n';
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
}

}  // namespace

bool KsIsStrictUTF8(std::string_view bytes, bool cutEndOk) {
  return DecodeStrictUTF8(bytes, cutEndOk, nullptr);
}

bool KsDecodeTextAs(std::string_view bytes, const std::string& charset, std::u16string& out) {
  // The name comes from the document: only a plain name (no path, no "//" option) of
  // reasonable length reaches iconv.
  if (charset.size() > kMaxCharsetName) return false;
  std::string name;
  for (const char c : charset) {
    const auto b = static_cast<unsigned char>(c);
    if (!std::isalnum(b) && c != '-' && c != '_' && c != '.' && c != ':') return false;
    name.push_back(char(std::toupper(b)));
  }
  if (IsLatin1Name(name)) name = "WINDOWS-1252";
  if (name.empty()) return false;
  if (name == "UTF-8" || name == "UTF8") {
    std::u16string text;
    if (!DecodeStrictUTF8(bytes, false, &text)) {
      text.clear();
      return Convert(bytes, "UTF-8", out);
    }
    out.swap(text);
    return true;
  }
  return Convert(bytes, name, out);
}

std::u16string KsDecodeText(std::string_view bytes, size_t maxUnits) {
  // No UTF-16 unit takes more than four bytes, so what lies further cannot reach the text.
  bool cut = false;
  if (maxUnits < bytes.size() / 4) {
    bytes = bytes.substr(0, 4 * maxUnits + 4);
    cut = true;
  }
  std::u16string text;
  const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (starts("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    if (!DecodeStrictUTF8(bytes, cut, &text)) {
      text.clear();
      Convert(bytes, "UTF-8", text);
    }
  } else if (starts(std::string_view("\xFF\xFE\0\0", 4))) {
    DecodeUTF32(bytes.substr(4), false, text);
  } else if (starts(std::string_view("\0\0\xFE\xFF", 4))) {
    DecodeUTF32(bytes.substr(4), true, text);
  } else if (starts("\xFF\xFE")) {
    DecodeUTF16(bytes.substr(2), false, text);
  } else if (starts("\xFE\xFF")) {
    DecodeUTF16(bytes.substr(2), true, text);
  } else if (!DecodeStrictUTF8(bytes, cut, &text)) {
    text.clear();
    const std::string detected = MostlyUTF8(bytes) ? "UTF-8" : Detect(bytes);
    if (detected.empty() || !KsDecodeTextAs(bytes, detected, text)) {
      Convert(bytes, "WINDOWS-1252", text);
    }
  }
  NormaliseLineEnds(text);
  return text;
}

bool KsAppendChunked(KsExtractedDocument& document, std::u16string_view text) {
  while (!text.empty()) {
    if (document.text.Stopped()) return false;
    size_t length = std::min(text.size(), kAppendChunk);
    // Keep a surrogate pair in one chunk.
    if (length < text.size() && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
      ++length;
    }
    if (!document.text.Append(text.substr(0, length))) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::u16string KsTrimmed(std::u16string_view text) {
  const auto space = [](char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0xA0 || c == u'\f' ||
           c == u'\v';
  };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return std::u16string(text.substr(begin, end - begin));
}

std::u16string KsFieldText(std::u16string_view text) {
  std::u16string field = KsTrimmed(text);
  if (field.size() > kMaxFieldUnits) {
    size_t length = kMaxFieldUnits;
    if (field[length - 1] >= 0xD800 && field[length - 1] <= 0xDBFF) --length;
    field = KsTrimmed(std::u16string_view(field).substr(0, length));
  }
  return field;
}

void KsAddListItem(std::u16string& field, std::u16string_view item) {
  const std::u16string trimmed = KsTrimmed(item);
  if (trimmed.empty() || field.size() + trimmed.size() + 2 > kMaxFieldUnits) return;
  if (!field.empty()) field += u", ";
  field += trimmed;
}

void KsTextCollector::Text(std::u16string_view text) {
  for (const char16_t c : text) {
    if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == 0xA0) {
      mPendingSpace = mHasText;
      continue;
    }
    if (mPendingSpace) mBuffer.push_back(u' ');
    mPendingSpace = false;
    mHasText = true;
    mBuffer.push_back(c);
  }
  if (mBuffer.size() >= kAppendChunk) Flush();
}

void KsTextCollector::Break() {
  if (mHasText) mBuffer.push_back(u'\n');
  mHasText = false;
  mPendingSpace = false;
}

bool KsTextCollector::Flush() {
  if (!mBuffer.empty() && !KsAppendChunked(mDocument, mBuffer)) mFull = true;
  mBuffer.clear();
  return !mFull;
}
