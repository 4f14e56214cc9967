#include <gtest/gtest.h>

#include <string>

#include "crypto/CCryptoServices.h"

namespace {

struct Vector {
  const char* label;
  void (*digest)(const std::string&, bool, std::string&);
  const char* input;
  const char* hex;
};

const Vector kVectors[] = {
    {"SHA3-512 of the empty text", CCryptoServices::SHA3_512, "",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
     "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
    {"SHA3-512 of abc", CCryptoServices::SHA3_512, "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
     "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
    {"SHA-1 of abc", CCryptoServices::SHA1_160, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-256 of abc", CCryptoServices::SHA256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
};

TEST(Digest, KnownVectorsAsLowerCaseHex) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.label);
    std::string out = "left over";
    v.digest(v.input, true, out);
    EXPECT_EQ(out, v.hex);
  }
}

TEST(Digest, RawFormIsTheBytesOfTheHexForm) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.label);
    std::string raw;
    v.digest(v.input, false, raw);
    EXPECT_EQ(raw.size() * 2, std::string(v.hex).size());
    EXPECT_EQ(CCryptoServices::ToHex(raw), v.hex);
  }
}

TEST(Digest, SaltIsAppendedDirectlyToTheData) {
  std::string salted;
  CCryptoServices::SHA3_512("a", "bc", true, salted);
  EXPECT_EQ(salted, kVectors[1].hex);  // SHA3-512("abc")

  std::string swapped;
  CCryptoServices::SHA3_512("bc", "a", true, swapped);
  EXPECT_NE(swapped, salted);

  std::string raw;
  CCryptoServices::SHA3_512("a", "bc", false, raw);
  EXPECT_EQ(CCryptoServices::ToHex(raw), salted);
}

TEST(Digest, BinaryDataWithZeroBytesIsDigestedWhole) {
  std::string withZero("a\0b", 3);
  std::string full, truncated;
  CCryptoServices::SHA1_160(withZero, true, full);
  CCryptoServices::SHA1_160("a", true, truncated);
  EXPECT_NE(full, truncated);
}

TEST(PEMHeader, FindsTheBeginLine) {
  struct Case {
    const char* label;
    std::string pem;
    const char* header;
  } cases[] = {
      {"certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
       "-----BEGIN CERTIFICATE-----"},
      {"encrypted key with CRLF",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\r\nMIIB\r\n-----END ENCRYPTED PRIVATE KEY-----\r\n",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
      {"text before the block",
       "Bag Attributes\n  localKeyID: 01\n-----BEGIN PRIVATE KEY-----\nx\n",
       "-----BEGIN PRIVATE KEY-----"},
      {"no line end", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----"},
      {"first of two blocks",
       "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n"
       "-----BEGIN PRIVATE KEY-----\nB\n-----END PRIVATE KEY-----\n",
       "-----BEGIN CERTIFICATE-----"},
      {"not PEM", "hello\nworld\n", ""},
      {"empty", "", ""},
      {"unterminated header", "-----BEGIN CERTIFICATE\nA\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string header = "left over";
    CCryptoServices::GetPEMHeader(c.pem, header);
    EXPECT_EQ(header, c.header);
  }
}

}  // namespace
