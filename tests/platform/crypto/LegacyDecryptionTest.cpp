// The older stored forms: Base64(iv || CBC ciphertext, PKCS#7 padding), cipher key the first
// 16 bytes of SHA-256(key text). The forms are made here with the library directly, and
// once with the openssl command, so that the reader is checked against the stated scheme
// rather than against itself.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/HierarchicalException.h"
#include "crypto/CCryptoServices.h"
#include "runtime/Base64.h"

namespace {

const std::string kKey = "abcdefghijklmnopqrstuvwxyz";

enum class Cipher { AES128, Blowfish };

const EVP_CIPHER* TestCipher(Cipher cipher) {
  if (cipher == Cipher::AES128) return EVP_aes_128_cbc();
  static EVP_CIPHER* blowfish = [] {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(context, "legacy");
    OSSL_PROVIDER_load(context, "default");
    return EVP_CIPHER_fetch(context, "BF-CBC", nullptr);
  }();
  return blowfish;
}

std::string KeyBytes(const std::string& keyText) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

// iv || ciphertext, not yet Base64.
std::string SealRaw(Cipher which, const std::string& keyText, const std::string& plain) {
  const EVP_CIPHER* cipher = TestCipher(which);
  EXPECT_NE(cipher, nullptr);
  if (cipher == nullptr) return {};
  const int ivBytes = EVP_CIPHER_get_iv_length(cipher);
  std::string out(size_t(ivBytes) + plain.size() + 16, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  EXPECT_EQ(RAND_bytes(bytes, ivBytes), 1);
  const std::string key = KeyBytes(keyText);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, finalN = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                                bytes, nullptr),
            1);
  EXPECT_EQ(
      EVP_EncryptUpdate(ctx, bytes + ivBytes, &n,
                        reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())),
      1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, bytes + ivBytes + n, &finalN), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(ivBytes + n + finalN));
  return out;
}

std::string Seal(Cipher which, const std::string& keyText, const std::string& plain) {
  return KsBase64Encode(SealRaw(which, keyText, plain));
}

std::string Open(Cipher which, const std::string& keyText, const std::string& text) {
  std::string out;
  if (which == Cipher::AES128) {
    CCryptoServices::SymetricDecryptAES128Base64(keyText, text, out);
  } else {
    CCryptoServices::SymetricDecryptBlowfishBase64(keyText, text, out);
  }
  return out;
}

const char* Label(Cipher which) { return which == Cipher::AES128 ? "AES-128" : "Blowfish"; }

void ExpectFailure(Cipher which, const std::string& keyText, const std::string& text,
                   int32_t what) {
  try {
    std::string out = Open(which, keyText, text);
    ADD_FAILURE() << "decryption gave \"" << out << "\" instead of failing";
  } catch (const HierarchicalException& e) {
    EXPECT_TRUE(e.FirstIs(KsClassCode("cryp"), what)) << e.what();
    EXPECT_FALSE(e.First().name.empty());
  }
}

TEST(LegacyDecryption, ReadsWhatTheSchemeProduces) {
  const std::string texts[] = {"x", "exactly16bytes!!", "a passphrase of some length",
                               "Grüße, 東京", std::string("\0\1\2", 3)};
  for (Cipher which : {Cipher::AES128, Cipher::Blowfish}) {
    for (const std::string& plain : texts) {
      SCOPED_TRACE(std::string(Label(which)) + ": " + plain);
      EXPECT_EQ(Open(which, kKey, Seal(which, kKey, plain)), plain);
    }
  }
}

TEST(LegacyDecryption, EmptyTextStaysEmpty) {
  for (Cipher which : {Cipher::AES128, Cipher::Blowfish}) {
    SCOPED_TRACE(Label(which));
    EXPECT_EQ(Open(which, kKey, ""), "");
  }
}

TEST(LegacyDecryption, MalformedTextsAreRejected) {
  for (Cipher which : {Cipher::AES128, Cipher::Blowfish}) {
    SCOPED_TRACE(Label(which));
    const std::string raw = SealRaw(which, kKey, "some secret text");
    ExpectFailure(which, kKey, "not*base64!", 1);
    ExpectFailure(which, kKey, KsBase64Encode(raw.substr(0, raw.size() - 1)), 2);  // part block
    ExpectFailure(which, kKey, KsBase64Encode(raw.substr(0, which == Cipher::AES128 ? 16 : 8)),
                  2);  // iv alone
  }
}

// Without authentication the padding is the only check; a wrong key must never pass
// silently more often than chance allows, and an altered last block must be noticed when
// it breaks the padding.
TEST(LegacyDecryption, WrongKeyIsCaughtByThePadding) {
  for (Cipher which : {Cipher::AES128, Cipher::Blowfish}) {
    SCOPED_TRACE(Label(which));
    int passed = 0;
    for (int i = 0; i < 64; ++i) {
      const std::string sealed = Seal(which, kKey, "secret " + std::to_string(i));
      try {
        std::string out = Open(which, "another key entirely", sealed);
        EXPECT_NE(out, "secret " + std::to_string(i));
        ++passed;
      } catch (const HierarchicalException& e) {
        EXPECT_TRUE(e.FirstIs(KsClassCode("cryp"), 3)) << e.what();
      }
    }
    EXPECT_LE(passed, 6) << "a wrong key passes the padding check far too often";
  }
}

// The openssl command agrees on the form: the stated scheme is all another program needs.
TEST(LegacyDecryption, OpensslCommandFormsAreRead) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the openssl command is not installed";
  }
  const std::string key = KeyBytes(kKey);
  std::string keyHex = CCryptoServices::ToHex(key);
  struct Case {
    Cipher which;
    const char* option;
    std::string iv;
  } cases[] = {
      {Cipher::AES128, "-aes-128-cbc", std::string("0123456789abcdef")},
      {Cipher::Blowfish, "-bf-cbc -provider legacy -provider default", std::string("01234567")},
  };
  const char* tmp = std::getenv("TMPDIR");
  const std::string out = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/ks-legacy-" +
                          std::to_string(::getpid()) + ".bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(Label(c.which));
    const std::string command = "printf 'shared secret' | openssl enc " + std::string(c.option) +
                                " -K " + keyHex + " -iv " + CCryptoServices::ToHex(c.iv) +
                                " -out " + out + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::remove(out.c_str());
    EXPECT_EQ(Open(c.which, kKey, KsBase64Encode(c.iv + bytes.str())), "shared secret");
  }
}

}  // namespace
