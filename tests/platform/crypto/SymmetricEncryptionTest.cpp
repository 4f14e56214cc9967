#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "base/HierarchicalException.h"
#include "crypto/CCryptoServices.h"
#include "runtime/Base64.h"

namespace {

const std::string kKey = "abcdefghijklmnopqrstuvwxyz";  // the length of a configured key

std::string Encrypt(const std::string& key, const std::string& plain) {
  std::string out;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, key, plain, out);
  return out;
}

std::string Decrypt(const std::string& key, const std::string& text) {
  std::string out;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, key, text, out);
  return out;
}

void ExpectFailure(const std::string& key, const std::string& text, int32_t what) {
  try {
    std::string out = Decrypt(key, text);
    ADD_FAILURE() << "decryption gave \"" << out << "\" instead of failing";
  } catch (const HierarchicalException& e) {
    EXPECT_TRUE(e.FirstIs(KsClassCode("cryp"), what)) << e.what();
    EXPECT_FALSE(e.First().name.empty());
  }
}

TEST(SymmetricEncryption, RoundTrips) {
  struct Case {
    const char* label;
    std::string plain;
  } cases[] = {
      {"one byte", "x"},
      {"passphrase", "correct horse battery staple"},
      {"UTF-8", "Grüße, 東京"},
      {"binary with zero bytes", std::string("\0\1\2\0\xff", 5)},
      {"large", std::string(200000, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string sealed = Encrypt(kKey, c.plain);
    EXPECT_NE(sealed, c.plain);
    EXPECT_EQ(Decrypt(kKey, sealed), c.plain);
  }
}

TEST(SymmetricEncryption, EmptyTextStaysEmpty) {
  EXPECT_EQ(Encrypt(kKey, ""), "");
  EXPECT_EQ(Decrypt(kKey, ""), "");
}

TEST(SymmetricEncryption, EachEncryptionUsesAFreshNonce) {
  std::string first = Encrypt(kKey, "same secret");
  std::string second = Encrypt(kKey, "same secret");
  EXPECT_NE(first, second);
  EXPECT_EQ(Decrypt(kKey, first), Decrypt(kKey, second));
}

// Decrypts the stored form with the library alone, as another program reading the
// settings would: Base64(nonce[12] || ciphertext || tag[16]), AES key = SHA-256(key text).
TEST(SymmetricEncryption, StoredFormIsNonceCiphertextTag) {
  const std::string plain = "settings secret";
  std::string sealed = KsBase64Decode(Encrypt(kKey, plain));
  ASSERT_EQ(sealed.size(), 12 + plain.size() + 16);

  unsigned char aesKey[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(kKey.data()), kKey.size(), aesKey);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  std::string out(plain.size(), '\0');
  int n = 0, finalN = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, aesKey, bytes), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, bytes + 12,
                              int(plain.size())),
            1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<unsigned char*>(bytes + 12 + plain.size())),
            1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &finalN), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, plain);
}

TEST(SymmetricEncryption, WrongKeyFailsAuthentication) {
  std::string sealed = Encrypt(kKey, "secret");
  ExpectFailure("abcdefghijklmnopqrstuvwxyZ", sealed, 3);
  ExpectFailure("", sealed, 3);
}

TEST(SymmetricEncryption, AlteredTextFailsAuthentication) {
  const std::string sealed = KsBase64Decode(Encrypt(kKey, "a secret of some length"));
  struct Case {
    const char* label;
    size_t offset;
  } cases[] = {
      {"nonce", 0},
      {"ciphertext", 12 + 3},
      {"tag", sealed.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string altered = sealed;
    altered[c.offset] = char(altered[c.offset] ^ 0x01);
    ExpectFailure(kKey, KsBase64Encode(altered), 3);
  }
  SCOPED_TRACE("truncated");
  ExpectFailure(kKey, KsBase64Encode(sealed.substr(0, sealed.size() - 1)), 3);
}

TEST(SymmetricEncryption, MalformedTextIsRejected) {
  ExpectFailure(kKey, "not*base64!", 1);
  ExpectFailure(kKey, "abc", 1);  // bad length
  ExpectFailure(kKey, KsBase64Encode(std::string(27, 'x')), 2);
  ExpectFailure(kKey, KsBase64Encode("short"), 2);
}

}  // namespace
