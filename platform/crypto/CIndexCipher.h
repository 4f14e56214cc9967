// CIndexCipher: the encryption of an index's stored data under a key derived from the
// index password.
//
// Key: PBKDF2-HMAC-SHA256 of the password with a random per-index salt; derive once per
// open, it is slow on purpose. Records: AES-256-GCM, sealed = nonce[12] || ciphertext ||
// tag[16] with a fresh random nonce per record. The context bytes (for example the
// document id and the kind of record) are authenticated with the record, so a record
// copied to another document or slot fails to open instead of reading as the other.
//
// Threads: a CIndexCipher is immutable after construction; any thread may use it at once.
// A Sealer belongs to one thread. Failures throw HierarchicalException class "cryp":
// what 2 a key of the wrong length, what 4 the crypto library failed; Unseal answers false
// (never garbage) for a record that does not authenticate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CIndexCipher {
 public:
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kSaltBytes = 16;
  static constexpr size_t kNonceBytes = 12;
  static constexpr size_t kTagBytes = 16;
  static constexpr size_t kOverhead = kNonceBytes + kTagBytes;
  // Iterations for new indexes, and the fewest an index may claim.
  static constexpr uint32_t kDefaultIterations = 310000;
  static constexpr uint32_t kMinimumIterations = 200000;

  // PBKDF2-HMAC-SHA256, kKeyBytes long. iterations must be at least 1.
  static std::string DeriveKey(const std::string& password, const std::string& salt,
                               uint32_t iterations);

  explicit CIndexCipher(const std::string& key);
  ~CIndexCipher();
  CIndexCipher(const CIndexCipher&) = delete;
  CIndexCipher& operator=(const CIndexCipher&) = delete;

  std::string Seal(std::string_view plain, std::string_view context) const;
  // False when sealed is too short or does not authenticate under this key and context;
  // plain is then empty.
  bool Unseal(std::string_view sealed, std::string_view context, std::string& plain) const;

  // HMAC-SHA256 of data under a key of its own derived from this cipher's key: a lookup
  // value that reveals nothing of data to whoever lacks the key. 32 raw bytes.
  std::string KeyedDigest(std::string_view data) const;

  // The same form, written chunk by chunk for data too large to hold at once: Begin gives
  // the nonce, Update the ciphertext of each chunk, Finish the tag.
  class Sealer {
   public:
    Sealer(const CIndexCipher& cipher, std::string_view context);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;
    std::string Begin();
    std::string Update(std::string_view plain);
    std::string Finish();

   private:
    struct State;
    std::unique_ptr<State> mState;
  };

 private:
  std::string mKey;
  std::string mDigestKey;
};
