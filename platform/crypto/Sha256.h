// Sha256: the SHA-256 digest of a stream of bytes handed over piece by piece, for data
// too large to hold at once (CCryptoServices::SHA256 digests one string).
//
// Threads: an object is used by one thread at a time. Failures of the crypto library
// throw HierarchicalException "cryp" 4, when 3 (digest), as CCryptoServices does.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class Sha256 {
 public:
  static constexpr size_t kDigestBytes = 32;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(std::string_view bytes);
  // The raw digest of everything added; call once, the stream is spent afterwards.
  std::string Finish();

 private:
  struct Context;  // the crypto library's state, kept out of this header
  std::unique_ptr<Context> mContext;
};
