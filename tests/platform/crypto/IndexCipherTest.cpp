#include <gtest/gtest.h>

#include <string>

#include "base/HierarchicalException.h"
#include "crypto/CCryptoServices.h"
#include "crypto/CIndexCipher.h"

namespace {

TEST(IndexCipher, DerivesThePBKDF2SHA256KeyOfTheKnownVector) {
  // RFC 7914, section 11: PBKDF2-HMAC-SHA-256 ("passwd", "salt", 1); the first 32 bytes.
  EXPECT_EQ(CCryptoServices::ToHex(CIndexCipher::DeriveKey("passwd", "salt", 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_NE(CIndexCipher::DeriveKey("passwd", "salt", 2),
            CIndexCipher::DeriveKey("passwd", "salt", 1));
  EXPECT_THROW(CIndexCipher::DeriveKey("passwd", "salt", 0), HierarchicalException);
}

TEST(IndexCipher, SealedRecordsOpenOnlyWithTheirKeyAndContext) {
  const CIndexCipher cipher(std::string(32, 'k'));
  const CIndexCipher other(std::string(32, 'o'));
  const std::string plain = "stored text of a document";
  const std::string sealed = cipher.Seal(plain, "C1");
  EXPECT_EQ(sealed.size(), plain.size() + CIndexCipher::kOverhead);
  EXPECT_EQ(sealed.find(plain), std::string::npos);
  EXPECT_NE(cipher.Seal(plain, "C1"), sealed);  // a fresh nonce each time

  std::string out = "left over";
  EXPECT_TRUE(cipher.Unseal(sealed, "C1", out));
  EXPECT_EQ(out, plain);

  std::string flipped = sealed;
  flipped[CIndexCipher::kNonceBytes + 3] ^= 1;
  struct Case {
    const char* label;
    const CIndexCipher& with;
    std::string sealed;
    std::string context;
  };
  const Case cases[] = {
      {"other key", other, sealed, "C1"},
      {"other context", cipher, sealed, "C2"},
      {"altered byte", cipher, flipped, "C1"},
      {"cut short", cipher, sealed.substr(0, CIndexCipher::kOverhead - 1), "C1"},
      {"tag missing", cipher, sealed.substr(0, sealed.size() - 1), "C1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    out = "left over";
    EXPECT_FALSE(c.with.Unseal(c.sealed, c.context, out));
    EXPECT_TRUE(out.empty());
  }
  EXPECT_TRUE(cipher.Unseal(cipher.Seal("", "x"), "x", out));
  EXPECT_TRUE(out.empty());
}

TEST(IndexCipher, SealerChunksMakeOneRecord) {
  const CIndexCipher cipher(std::string(32, 'k'));
  CIndexCipher::Sealer sealer(cipher, "R7");
  std::string sealed = sealer.Begin();
  sealed += sealer.Update("first chunk, ");
  sealed += sealer.Update("");
  sealed += sealer.Update("second chunk");
  sealed += sealer.Finish();
  std::string out;
  ASSERT_TRUE(cipher.Unseal(sealed, "R7", out));
  EXPECT_EQ(out, "first chunk, second chunk");
}

TEST(IndexCipher, KeyedDigestDependsOnKeyAndData) {
  const CIndexCipher a(std::string(32, 'a')), b(std::string(32, 'b'));
  EXPECT_EQ(a.KeyedDigest("/path").size(), 32u);
  EXPECT_EQ(a.KeyedDigest("/path"), a.KeyedDigest("/path"));
  EXPECT_NE(a.KeyedDigest("/path"), a.KeyedDigest("/path2"));
  EXPECT_NE(a.KeyedDigest("/path"), b.KeyedDigest("/path"));
}

TEST(IndexCipher, KeyOfTheWrongLengthIsRefused) {
  try {
    CIndexCipher cipher(std::string(16, 'k'));
    FAIL() << "a 16-byte key was taken";
  } catch (const HierarchicalException& e) {
    EXPECT_TRUE(e.FirstIs(KsClassCode("cryp"), 2));
  }
}

}  // namespace
