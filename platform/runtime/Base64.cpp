/*
 * Encodes bytes as padded Base64 and decodes it strictly, apart from white space. Encoding takes
 * three bytes at a time; decoding shifts sextets through a bit accumulator and reports bad input
 * through Bad, which throws, so no partial result reaches the caller.
 */
#include "runtime/Base64.h"

#include "base/HierarchicalException.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void Bad(const char* why) {
  throw HierarchicalException(KsClassCode("base"), 1, 0, 0, why);
}

}  // namespace

std::string KsBase64Encode(const std::string& bytes) {
  std::string out;
  // The exact output length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain here, padded with zero bits: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string KsBase64Decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Old bits run off the top harmlessly; only the lowest bits, at most 12 at a time, are still to
  // be used.
  uint32_t accum = 0;
  int bits = 0;
  int padding = 0;
  size_t symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    if (padding > 0) Bad("Base64 text continues after its padding");
    int v = Sextet(c);
    if (v < 0) Bad("Base64 text holds a character outside its alphabet");
    ++symbols;
    accum = (accum << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((accum >> bits) & 0xFF);
    }
  }
  // Padding counts as symbols, so "TQ=" fails on its length of 3, while "A===" has length 4 and
  // fails only on its three padding signs.
  if (symbols % 4 != 0 || padding > 2) Bad("Base64 text has a wrong length or padding");
  // Leftover bits beyond the last whole byte must be zero in canonical text.
  if (bits > 0 && (accum & ((1u << bits) - 1)) != 0) Bad("Base64 text has stray bits");
  return out;
}
