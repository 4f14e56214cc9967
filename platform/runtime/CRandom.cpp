/*
 * Draws bytes from OpenSSL in FillBytes, on which the other functions build, so a generator
 * failure reaches their callers as an exception and never as a partly random result.
 */
#include "runtime/CRandom.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "base/HierarchicalException.h"

void CRandom::FillBytes(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // RAND_bytes takes its length as an int, so larger requests are filled in pieces.
    const int chunk = size > size_t(INT_MAX) ? INT_MAX : int(size);
    if (RAND_bytes(bytes, chunk) != 1) {
      const unsigned long code = ERR_get_error();
      char reason[256] = "no further detail";
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      // Empties this thread's OpenSSL error queue, so that a later call does not report this
      // failure as its own.
      ERR_clear_error();
      throw HierarchicalException(
          KsClassCode("rand"), 1, 1, int32_t(code & 0x7FFFFFFF),
          std::string("The system's random number generator failed (OpenSSL: ") + reason + ")");
    }
    bytes += chunk;
    size -= size_t(chunk);
  }
}

std::string CRandom::Bytes(size_t size) {
  std::string bytes(size, '\0');
  if (size > 0) FillBytes(bytes.data(), size);
  return bytes;
}

uint32_t CRandom::UInt32() {
  uint32_t value = 0;
  FillBytes(&value, sizeof value);
  return value;
}

std::string CRandom::AlphanumericString(size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kCount = sizeof kAlphabet - 1;  // 62
  // Bytes at or above the largest multiple of 62 are dropped, so every character is
  // equally likely.
  constexpr unsigned kLimit = 256 - 256 % kCount;
  std::string text;
  text.reserve(length);
  unsigned char pool[64];
  while (text.size() < length) {
    FillBytes(pool, sizeof pool);
    for (unsigned char byte : pool) {
      // 256 % 62 is 8, so kLimit is 248. Bytes 248 to 255 would map to A to H again and make those
      // letters likelier.
      if (byte >= kLimit) continue;
      text.push_back(kAlphabet[byte % kCount]);
      if (text.size() == length) break;
    }
  }
  return text;
}
