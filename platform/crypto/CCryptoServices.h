// CCryptoServices: digests and the symmetric encryption of stored secrets.
//
// Threads: stateless static functions, callable from any thread at once. Results go to the
// caller's strings. Failures throw HierarchicalException of class "cryp":
//   what 1  the text to decrypt is not valid Base64
//   what 2  the decoded text has the wrong length for its form
//   what 3  authentication failed (or, for the older forms, the padding is wrong): wrong
//           key, or the text was altered
//   what 4  the crypto library failed (error: its error code)
//   what 5  the cipher of an older form is not available on this system
//   when    1 encrypt, 2 decrypt, 3 digest
#pragma once

#include <string>

class CCryptoServices {
 public:
  // Digests. asText true gives lower-case hexadecimal (SHA3-512: 128 characters, SHA-1: 40,
  // SHA-256: 64), false the raw bytes.
  static void SHA3_512(const std::string& data, bool asText, std::string& out);
  // Salted: the digest of data followed directly by salt.
  static void SHA3_512(const std::string& data, const std::string& salt, bool asText,
                       std::string& out);
  static void SHA1_160(const std::string& data, bool asText, std::string& out);
  static void SHA256(const std::string& data, bool asText, std::string& out);

  // encrypt true: output = Base64(nonce[12] || ciphertext || tag[16]) under AES-256-GCM with
  // SHA-256(key) as the AES key and a fresh random nonce; the empty text stays empty.
  // encrypt false: the reverse; throws (never returns garbage) on a text that is not of this
  // form or does not authenticate under the key.
  static void SymetricEncryptAES256AndBase64Encode(bool encrypt, const std::string& key,
                                                   const std::string& input, std::string& output);

  // Older stored forms, read and never written: Base64(iv || ciphertext), the ciphertext in
  // CBC mode with PKCS#7 padding, the cipher key the first 16 bytes of SHA-256(key). AES-128
  // takes a 16-byte iv, Blowfish an 8-byte one. The empty text stays empty. Without
  // authentication a wrong key is caught only by the padding check, which misses about one
  // wrong key in 256 (what 3 otherwise); a decoded text that is not an iv and whole blocks
  // is what 2. Blowfish needs the crypto library's legacy module (what 5 when it is missing).
  static void SymetricDecryptAES128Base64(const std::string& key, const std::string& input,
                                          std::string& output);
  static void SymetricDecryptBlowfishBase64(const std::string& key, const std::string& input,
                                            std::string& output);

  // The first "-----BEGIN ...-----" line of a PEM text, without its line end; empty when
  // the text has none.
  static void GetPEMHeader(const std::string& pem, std::string& header);

  // Lower-case hexadecimal of bytes.
  static std::string ToHex(const std::string& bytes);
};
