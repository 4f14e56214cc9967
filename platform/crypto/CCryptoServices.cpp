/*
 * Hashes data, seals and opens stored secrets as Base64 text, and picks the header line out of a
 * PEM text. Digests, including those that turn key text into cipher keys, all run through Digest.
 * New secrets go through Encrypt and Decrypt in AES-256-GCM, while DecryptCBC reads the older
 * AES-128 and Blowfish forms. Decryption decodes the Base64, checks the length and then cuts the
 * bytes by position; no marker in the text tells the forms apart, so the caller must pick the
 * right method. The only shared state is the Blowfish cipher, loaded on first use and then kept.
 */
#include "crypto/CCryptoServices.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "base/HierarchicalException.h"
#include "crypto/OpenSSLSupport.h"
#include "runtime/Base64.h"

namespace {

constexpr uint32_t kCryp = KsClassCode("cryp");
constexpr int32_t kWhenEncrypt = 1;
constexpr int32_t kWhenDecrypt = 2;
// Also reported when the digest that makes a cipher key fails, even in the middle of an encrypt or
// decrypt call.
constexpr int32_t kWhenDigest = 3;

// Nonce and tag sizes are part of the stored form: changing either makes texts already stored
// unreadable.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// For failures of the library itself (what 4). Wrong keys and malformed texts have their own what
// values and must not come through here.
[[noreturn]] void ThrowLibraryFailure(int32_t when, const std::string& doing) {
  int32_t code = 0;
  std::string reason = ks_openssl::TakeErrorText(&code);
  throw HierarchicalException(kCryp, 4, when, code,
                              doing + (reason.empty() ? std::string() : ": " + reason));
}

// Lets unique_ptr free the context on every way out, including the throws.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Hashes first and then second as one stream with no separator, so "ab" with "c" gives the same
// digest as "abc" with nothing. Callers without a salt pass an empty second, which adds nothing.
// The result is raw bytes that may contain zeros, hence the explicit length on return.
std::string Digest(const EVP_MD* md, const char* mdName, const std::string& first,
                   const std::string& second) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLength = 0;
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &outLength) != 1) {
    ThrowLibraryFailure(kWhenDigest, std::string("cannot compute the ") + mdName + " digest");
  }
  return std::string(reinterpret_cast<const char*>(out), outLength);
}

void Deliver(std::string raw, bool asText, std::string& out) {
  out = asText ? CCryptoServices::ToHex(raw) : std::move(raw);
}

// Lays out nonce, ciphertext and tag in one buffer sized up front, since GCM ciphertext is as long
// as its plain text: 5 bytes of text give 12 + 5 + 16 = 33 bytes before Base64. The nonce is drawn
// anew on each call because GCM loses its protection when a nonce repeats under one key.
std::string Encrypt(const std::string& aesKey, const std::string& plain) {
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    ThrowLibraryFailure(kWhenEncrypt, "cannot draw a random nonce");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  std::copy(nonce, nonce + kNonceBytes, bytes);
  int n = 0;
  int finalN = 0;
  // The order matters: choose the cipher, set the nonce length, and only then hand over key and
  // nonce. The tag exists only after the final call, so it is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(aesKey.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonceBytes, &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceBytes + n, &finalN) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes),
                          bytes + kNonceBytes + plain.size()) != 1) {
    ThrowLibraryFailure(kWhenEncrypt, "AES-256-GCM encryption failed");
  }
  return KsBase64Encode(sealed);
}

std::string DecodeSealed(const std::string& text) {
  try {
    return KsBase64Decode(text);
  } catch (const HierarchicalException& e) {
    // Turns the decoder's exception into class "cryp", what 1, so that callers need to know only
    // this class's error values.
    throw HierarchicalException(kCryp, 1, kWhenDecrypt, 0,
                                "the encrypted text is not valid Base64 (" +
                                    (e.GetLevelCount() ? e.First().name : std::string()) + ")");
  }
}

// Takes apart what Encrypt built. aesKey must hold 32 bytes, which the SHA-256 digest made by the
// caller provides.
std::string Decrypt(const std::string& aesKey, const std::string& text) {
  std::string sealed = DecodeSealed(text);
  // This check must come before the subtraction below, which would otherwise wrap around to a huge
  // unsigned length.
  if (sealed.size() < kNonceBytes + kTagBytes) {
    throw HierarchicalException(kCryp, 2, kWhenDecrypt, int32_t(sealed.size()),
                                "the encrypted text is too short (" +
                                    std::to_string(sealed.size()) + " bytes, at least " +
                                    std::to_string(kNonceBytes + kTagBytes) + " expected)");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t cipherLength = sealed.size() - kNonceBytes - kTagBytes;
  std::string plain(cipherLength, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The expected tag is handed over before the final call, which does the comparing. Until that
  // succeeds, the bytes in plain are unverified and must not leave this function.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(aesKey.data()), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        bytes + kNonceBytes, int(cipherLength)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes),
                          const_cast<unsigned char*>(bytes + kNonceBytes + cipherLength)) != 1) {
    ThrowLibraryFailure(kWhenDecrypt, "AES-256-GCM decryption failed");
  }
  int finalN = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &finalN) !=
      1) {
    // The library's text is dropped: a tag mismatch is reported as what 3, not as a library
    // failure.
    ks_openssl::TakeErrorText();
    // Zero the unauthenticated bytes rather than leave them lying in memory.
    std::fill(plain.begin(), plain.end(), '\0');
    throw HierarchicalException(
        kCryp, 3, kWhenDecrypt, 0,
        "the encrypted text does not authenticate: wrong key, or the text was altered");
  }
  return plain;
}

// Blowfish lives in the library's legacy module. It is loaded into a context of its own so
// that the rest of the process (TLS above all) never gets the legacy algorithms offered.
struct LegacyCiphers {
  OSSL_LIB_CTX* context = nullptr;
  EVP_CIPHER* blowfish = nullptr;
  std::string problem;

  LegacyCiphers() {
    // The null test comes first because a null context means the process-wide default one, and the
    // legacy module would then be loaded there. Loading a provider explicitly stops the library
    // from adding the default one by itself, so both are named. Any failing step leaves blowfish
    // null, which LegacyBlowfish tests.
    context = OSSL_LIB_CTX_new();
    if (context == nullptr || OSSL_PROVIDER_load(context, "legacy") == nullptr ||
        OSSL_PROVIDER_load(context, "default") == nullptr ||
        (blowfish = EVP_CIPHER_fetch(context, "BF-CBC", nullptr)) == nullptr) {
      std::string reason = ks_openssl::TakeErrorText();
      problem =
          "the Blowfish cipher of older stored passwords is not available (the crypto "
          "library's legacy module could not be loaded" +
          (reason.empty() ? std::string() : ": " + reason) + ")";
    }
  }
};

// The cipher is kept for the life of the process: threads may decrypt until the very end.
const EVP_CIPHER* LegacyBlowfish() {
  // The language runs this initialisation once, even when several threads arrive together. A
  // failed load is kept too: later calls throw the same problem text without trying again.
  static const LegacyCiphers* legacy = new LegacyCiphers;
  if (legacy->blowfish == nullptr) {
    throw HierarchicalException(kCryp, 5, kWhenDecrypt, 0, legacy->problem);
  }
  return legacy->blowfish;
}

// Serves both older forms; iv and block sizes come from the cipher, so only the cipher passed in
// differs.
std::string DecryptCBC(const EVP_CIPHER* cipher, const char* cipherName, const std::string& keyText,
                       const std::string& text) {
  const std::string key = Digest(EVP_sha256(), "SHA-256", keyText, {}).substr(0, 16);
  const std::string sealed = DecodeSealed(text);
  const size_t ivBytes = size_t(EVP_CIPHER_get_iv_length(cipher));
  const size_t blockBytes = size_t(EVP_CIPHER_get_block_size(cipher));
  // The first test keeps the subtraction in the second from wrapping. AES-128 needs at least 16 +
  // 16 bytes and Blowfish 8 + 8, because padding makes even an empty text fill one block. An AES
  // text of 40 bytes fails, as 24 is not a multiple of 16.
  if (sealed.size() < ivBytes + blockBytes || (sealed.size() - ivBytes) % blockBytes != 0) {
    throw HierarchicalException(kCryp, 2, kWhenDecrypt, int32_t(sealed.size()),
                                std::string("the ") + cipherName +
                                    " text is not an iv followed by whole blocks (" +
                                    std::to_string(sealed.size()) + " bytes)");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t cipherLength = sealed.size() - ivBytes;
  std::string plain(cipherLength, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The library reads as many key bytes as the cipher asks for, so the length must match the 16
  // bytes held in key.
  if (!ctx || size_t(EVP_CIPHER_get_key_length(cipher)) != key.size() ||
      EVP_DecryptInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                          bytes, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        bytes + ivBytes, int(cipherLength)) != 1) {
    ThrowLibraryFailure(kWhenDecrypt, std::string(cipherName) + " decryption failed");
  }
  int finalN = 0;
  // The update call holds back the last block, and this call checks and strips its padding. For 32
  // bytes of AES ciphertext, n is 16 and finalN lies between 0 and 15.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &finalN) !=
      1) {
    ks_openssl::TakeErrorText();
    std::fill(plain.begin(), plain.end(), '\0');
    throw HierarchicalException(kCryp, 3, kWhenDecrypt, 0,
                                std::string("the ") + cipherName +
                                    " text does not decrypt: wrong key, or the text was altered");
  }
  // Cuts off the room that the padding took: with n = 16 and finalN = 4, 20 of the 32 bytes
  // remain.
  plain.resize(size_t(n + finalN));
  return plain;
}

}  // namespace

void CCryptoServices::SymetricDecryptAES128Base64(const std::string& key, const std::string& input,
                                                  std::string& output) {
  // An empty text is a valid stored value, not a malformed one, so it never reaches the length
  // check.
  if (input.empty()) {
    output.clear();
    return;
  }
  output = DecryptCBC(EVP_aes_128_cbc(), "AES-128", key, input);
}

void CCryptoServices::SymetricDecryptBlowfishBase64(const std::string& key,
                                                    const std::string& input, std::string& output) {
  // Returning here also means that an empty text needs no legacy module.
  if (input.empty()) {
    output.clear();
    return;
  }
  // The cipher is fetched before the text is looked at, so a missing module gives what 5 even for
  // a malformed text.
  output = DecryptCBC(LegacyBlowfish(), "Blowfish", key, input);
}

std::string CCryptoServices::ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. 0xAB gives index
  // 10, then 11, so "ab".
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0f]);
  }
  return hex;
}

void CCryptoServices::SHA3_512(const std::string& data, bool asText, std::string& out) {
  Deliver(Digest(EVP_sha3_512(), "SHA3-512", data, {}), asText, out);
}

void CCryptoServices::SHA3_512(const std::string& data, const std::string& salt, bool asText,
                               std::string& out) {
  Deliver(Digest(EVP_sha3_512(), "SHA3-512", data, salt), asText, out);
}

void CCryptoServices::SHA1_160(const std::string& data, bool asText, std::string& out) {
  Deliver(Digest(EVP_sha1(), "SHA-1", data, {}), asText, out);
}

void CCryptoServices::SHA256(const std::string& data, bool asText, std::string& out) {
  Deliver(Digest(EVP_sha256(), "SHA-256", data, {}), asText, out);
}

void CCryptoServices::SymetricEncryptAES256AndBase64Encode(bool encrypt, const std::string& key,
                                                           const std::string& input,
                                                           std::string& output) {
  if (input.empty()) {
    output.clear();
    return;
  }
  // Hashing gives the 32 bytes AES-256 needs, whatever the length of key.
  std::string aesKey = Digest(EVP_sha256(), "SHA-256", key, {});
  // Encrypting the same input twice gives different texts because of the nonce, so compare secrets
  // decrypted. When either call throws, output keeps its old value.
  output = encrypt ? Encrypt(aesKey, input) : Decrypt(aesKey, input);
}

void CCryptoServices::GetPEMHeader(const std::string& pem, std::string& header) {
  // Cleared first, so a text without a header gives an empty result; header must therefore not be
  // the same string as pem.
  header.clear();
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(start, end - start);
    // Removes the carriage return of CRLF files and trailing blanks, which would make the test for
    // the closing dashes fail.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string::npos) line.erase(0, lead);
    // The opening takes 11 characters and the closing dashes 5, so more than 16 means that a label
    // stands between them.
    if (line.size() > 16 && line.compare(0, 11, "-----BEGIN ") == 0 &&
        line.compare(line.size() - 5, 5, "-----") == 0) {
      header = line;
      return;
    }
    // After a last line without a line end this is past the size, which ends the loop.
    start = end + 1;
  }
}
