#include <gtest/gtest.h>

#include <string>

#include "crypto/CCryptoServices.h"
#include "crypto/Sha256.h"

namespace {

// The stream's digest must not depend on how the bytes were cut into pieces, and must
// equal the one-shot digest of the whole.
TEST(Sha256Stream, EqualsTheOneShotDigestHoweverTheBytesAreCut) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += char('a' + i % 26);
  std::string whole;
  CCryptoServices::SHA256(text, false, whole);
  for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(4096), text.size()}) {
    SCOPED_TRACE(piece);
    Sha256 digest;
    for (size_t at = 0; at < text.size(); at += piece) {
      digest.Add(std::string_view(text).substr(at, piece));
    }
    EXPECT_EQ(digest.Finish(), whole);
  }
}

TEST(Sha256Stream, KnownVectors) {
  struct Case {
    const char* input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Sha256 digest;
    digest.Add("");  // an empty piece changes nothing
    digest.Add(c.input);
    const std::string raw = digest.Finish();
    EXPECT_EQ(raw.size(), Sha256::kDigestBytes);
    EXPECT_EQ(CCryptoServices::ToHex(raw), c.hex);
  }
}

}  // namespace
