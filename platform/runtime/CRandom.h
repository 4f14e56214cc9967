// CRandom: cryptographically strong random values from OpenSSL's generator, for keys,
// salts, session tokens and unique names.
// Threads: static functions, any thread. Failure of the generator throws
// HierarchicalException "rand" what 1 (never a weak fallback).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CRandom {
 public:
  static void FillBytes(void* out, size_t size);
  static std::string Bytes(size_t size);
  static uint32_t UInt32();
  // length characters drawn uniformly from A-Z, a-z and 0-9.
  static std::string AlphanumericString(size_t length);
};
