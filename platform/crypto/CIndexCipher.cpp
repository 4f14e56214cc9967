/*
 * Seals and opens records with AES-256-GCM and computes keyed digests. DeriveKey turns a password
 * into the key that the constructor takes, and the constructor derives a second key for digests.
 * Seal is a Sealer run over a single chunk, so whole and chunked records have the same form and
 * Unseal opens both. A Sealer must be called in the order Begin, Update as often as needed,
 * Finish, and its output joined in that order. StartCipher does the common setup for both
 * directions.
 */
#include "crypto/CIndexCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/HierarchicalException.h"
#include "crypto/OpenSSLSupport.h"

namespace {

constexpr uint32_t kCryp = KsClassCode("cryp");
constexpr int32_t kWhenEncrypt = 1;
constexpr int32_t kWhenDecrypt = 2;
// The digest helper in CCryptoServices.cpp uses the same class and the same number, so only the
// message tells the two apart.
constexpr int32_t kWhenDerive = 3;

[[noreturn]] void ThrowLibraryFailure(int32_t when, const std::string& doing) {
  int32_t code = 0;
  std::string reason = ks_openssl::TakeErrorText(&code);
  throw HierarchicalException(kCryp, 4, when, code,
                              doing + (reason.empty() ? std::string() : ": " + reason));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A view need not end in a zero byte, so the length must always be passed along with this pointer.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// An encryption or decryption context keyed and given its nonce and context bytes.
CipherCtx StartCipher(bool encrypt, const std::string& key, const unsigned char* nonce,
                      std::string_view context) {
  const int32_t when = encrypt ? kWhenEncrypt : kWhenDecrypt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The encrypt and decrypt calls have the same signatures, so one sequence of steps serves both
  // and the two cannot drift apart.
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // The nonce length must be set before the nonce is given. The update with a null output feeds
  // the context as authenticated data, which must come before any text; an empty context is
  // skipped.
  if (!ctx || init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(CIndexCipher::kNonceBytes),
                          nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, Bytes(key), nonce) != 1 ||
      (!context.empty() &&
       update(ctx.get(), nullptr, &n, Bytes(context), int(context.size())) != 1)) {
    ThrowLibraryFailure(when, "cannot start AES-256-GCM");
  }
  return ctx;
}

}  // namespace

std::string CIndexCipher::DeriveKey(const std::string& password, const std::string& salt,
                                    uint32_t iterations) {
  // The library takes the count as an int, hence the upper limit.
  if (iterations == 0 || iterations > uint32_t(INT32_MAX)) {
    throw HierarchicalException(kCryp, 2, kWhenDerive, int32_t(iterations & 0x7fffffff),
                                "PBKDF2 needs between 1 and 2^31-1 iterations");
  }
  // The size asked for is the one the constructor insists on. The same password, salt and
  // iterations give the same key again; a change in any of them gives a key that opens none of the
  // old records.
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), Bytes(salt), int(salt.size()),
                        int(iterations), EVP_sha256(), int(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    ThrowLibraryFailure(kWhenDerive, "PBKDF2-HMAC-SHA256 failed");
  }
  return key;
}

namespace {

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), int(key.size()), Bytes(data), data.size(), out, &length) ==
      nullptr) {
    ThrowLibraryFailure(kWhenDerive, "HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace

// Rejects keys that are not 32 bytes, since the cipher would read that many regardless. The text
// hashed into mDigestKey acts as a fixed label: changing it changes every KeyedDigest, and values
// computed earlier no longer match.
CIndexCipher::CIndexCipher(const std::string& key) : mKey(key) {
  if (mKey.size() != kKeyBytes) {
    throw HierarchicalException(kCryp, 2, kWhenEncrypt, int32_t(key.size()),
                                "an index key has " + std::to_string(kKeyBytes) + " bytes");
  }
  // A key of its own, so that digests never reuse the encryption key.
  mDigestKey = Hmac(mKey, "Kestrun index keyed digest");
}

CIndexCipher::~CIndexCipher() {
  // A plain fill just before the strings are freed could be optimised away; this call is not.
  OPENSSL_cleanse(mKey.data(), mKey.size());
  OPENSSL_cleanse(mDigestKey.data(), mDigestKey.size());
}

// Equal data gives equal digests under one key, unlike Seal, whose output differs each time. That
// is what makes it usable for lookups.
std::string CIndexCipher::KeyedDigest(std::string_view data) const {
  return Hmac(mDigestKey, data);
}

std::string CIndexCipher::Seal(std::string_view plain, std::string_view context) const {
  Sealer sealer(*this, context);
  std::string sealed = sealer.Begin();
  // Room for the whole record at once: 100 bytes of text need 128.
  sealed.reserve(plain.size() + kOverhead);
  sealed += sealer.Update(plain);
  sealed += sealer.Finish();
  return sealed;
}

bool CIndexCipher::Unseal(std::string_view sealed, std::string_view context,
                          std::string& plain) const {
  // Emptied first so that plain stays empty on a false answer or a throw. sealed must therefore
  // not be a view into plain.
  plain.clear();
  if (sealed.size() < kOverhead) {
    return false;
  }
  // A record of exactly 28 bytes holds an empty text and is still authenticated. For 128 bytes
  // this is 100: the ciphertext is bytes 12 to 111, the tag 112 to 127.
  const size_t cipherLength = sealed.size() - kOverhead;
  CipherCtx ctx = StartCipher(false, mKey, Bytes(sealed), context);
  std::string out(cipherLength, '\0');
  int n = 0;
  // A copy, because the control call below takes a pointer to non-const data.
  std::string tag(sealed.substr(kNonceBytes + cipherLength));
  // OpenSSL takes int lengths; GCM gives out as many bytes as it takes in.
  for (size_t done = 0; done < cipherLength;) {
    // At most 1 GiB per call, which fits an int: 2.5 GiB go through in three slices.
    const size_t slice = std::min<size_t>(cipherLength - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + done, &n,
                          Bytes(sealed) + kNonceBytes + done, int(slice)) != 1) {
      ThrowLibraryFailure(kWhenDecrypt, "AES-256-GCM decryption failed");
    }
    done += slice;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) != 1) {
    ThrowLibraryFailure(kWhenDecrypt, "AES-256-GCM decryption failed");
  }
  int finalN = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + cipherLength,
                          &finalN) != 1) {
    // A record that does not authenticate is an answer, not a library failure.
    ks_openssl::TakeErrorText();
    // These bytes were decrypted but never verified, so they are wiped and not handed out.
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  plain = std::move(out);
  return true;
}

// Holds a reference to the cipher, which must outlive the Sealer, but its own copy of the context,
// so the caller's may go. ctx is set by Begin and cleared by Finish; Update and Finish test it to
// catch calls out of order.
struct CIndexCipher::Sealer::State {
  const CIndexCipher& cipher;
  std::string context;
  CipherCtx ctx;
};

CIndexCipher::Sealer::Sealer(const CIndexCipher& cipher, std::string_view context)
    : mState(new State{cipher, std::string(context), nullptr}) {}

// Defined here because deleting State needs its full definition, which the header does not have.
CIndexCipher::Sealer::~Sealer() = default;

std::string CIndexCipher::Sealer::Begin() {
  std::string nonce(kNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), int(nonce.size())) != 1) {
    ThrowLibraryFailure(kWhenEncrypt, "cannot draw a random nonce");
  }
  // Calling Begin again replaces the context and starts a new record with its own nonce.
  mState->ctx = StartCipher(true, mState->cipher.mKey, Bytes(nonce), mState->context);
  return nonce;
}

std::string CIndexCipher::Sealer::Update(std::string_view plain) {
  if (!mState->ctx) {
    throw HierarchicalException(kCryp, 4, kWhenEncrypt, 0, "Sealer::Update before Begin");
  }
  std::string out(plain.size(), '\0');
  int n = 0;
  // OpenSSL takes int lengths; feed huge inputs in slices.
  size_t done = 0;
  // Each slice continues the same cipher stream, so neither slices nor chunks leave a trace in the
  // record, and Unseal need not know where they ended.
  while (done < plain.size()) {
    const size_t slice = std::min<size_t>(plain.size() - done, 1u << 30);
    if (EVP_EncryptUpdate(mState->ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + done,
                          &n, Bytes(plain) + done, int(slice)) != 1) {
      ThrowLibraryFailure(kWhenEncrypt, "AES-256-GCM encryption failed");
    }
    done += slice;
  }
  return out;
}

std::string CIndexCipher::Sealer::Finish() {
  if (!mState->ctx) {
    throw HierarchicalException(kCryp, 4, kWhenEncrypt, 0, "Sealer::Finish before Begin");
  }
  // GCM holds no bytes back, so nothing lands here; the final call only needs somewhere to point.
  unsigned char rest[16];
  int n = 0;
  std::string tag(kTagBytes, '\0');
  if (EVP_EncryptFinal_ex(mState->ctx.get(), rest, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(mState->ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), tag.data()) !=
          1) {
    ThrowLibraryFailure(kWhenEncrypt, "AES-256-GCM encryption failed");
  }
  // Ends the record: a further Update or Finish throws until Begin is called again.
  mState->ctx.reset();
  return tag;
}
