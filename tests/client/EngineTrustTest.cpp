// The trust decision on a certificate: untrusted unless it verifies for the host, or is
// pinned by its SHA-256 (then whatever its names).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "client/engine/EngineTrust.h"
#include "crypto/CCertificateServices.h"

namespace {

using client_engine::EvaluateTrust;

// Computes the expected digest with OpenSSL directly, so the tests compare the engine's result
// with an independent one. The SHA-256 covers the parsed certificate's DER encoding, not the PEM
// text, and comes out as lowercase hex without separators.
std::string Fingerprint(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate.get(), EVP_sha256(), digest, &length);
  std::string hex;
  // Two hex digits and the terminating NUL; a byte of 10 gives "0a", keeping its leading zero.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

TEST(EngineTrust, SelfSignedIsTrustedOnlyWhenPinned) {
  std::string certificate, key;
  CCertificateServices::CreateSelfSignedCertificate(2048, 0, 30, nullptr, nullptr, "server.test",
                                                    certificate, key);
  const std::string sha = Fingerprint(certificate);
  // 32 digest bytes make 64 hex digits. An empty value here would turn the pinned rows below into
  // unpinned ones.
  ASSERT_EQ(sha.size(), 64u);

  struct Case {
    const char* host;
    std::string pin;
    bool trusted;
  };
  const Case cases[] = {
      {"server.test", "", false},                    // names the host, but no authority signed it
      {"other.test", "", false},                     //
      {"other.test", sha, true},                     // pinned: whatever its names
      {"127.0.0.1", sha, true},                      //
      {"server.test", std::string(64, 'a'), false},  // another certificate's pin
  };
  for (const Case& check : cases) {
    SCOPED_TRACE(std::string(check.host) + " pin " + check.pin);
    const KSTrust trust = EvaluateTrust(certificate, check.host, check.pin);
    EXPECT_EQ(trust.trusted, check.trusted);
    // Holds for the pinned rows too: a pin grants trust without making the chain verified or the
    // verification text "ok".
    EXPECT_FALSE(trust.chainVerified);
    EXPECT_EQ(trust.sha256, sha);
    EXPECT_EQ(trust.host, check.host);
    EXPECT_NE(trust.verification, "ok");
    // Stops the test on a wrong count, because the next line reads element 0.
    ASSERT_EQ(trust.certificates.size(), 1u);
    EXPECT_EQ(Fingerprint(trust.certificates[0]), sha);
    EXPECT_NE(trust.subject.find("server.test"), std::string::npos);
  }
  // The name match is reported apart from trust: without a pin, "server.test" matches yet stays
  // untrusted.
  EXPECT_TRUE(EvaluateTrust(certificate, "server.test", "").hostMatches);
  EXPECT_FALSE(EvaluateTrust(certificate, "other.test", "").hostMatches);
}

TEST(EngineTrust, UnreadableCertificateIsUntrusted) {
  // One empty text, and one PEM with a header but no END line.
  for (const std::string& pem :
       {std::string(), std::string("-----BEGIN CERTIFICATE-----\nAAAA\n")}) {
    const KSTrust trust = EvaluateTrust(pem, "server.test", std::string(64, 'a'));
    EXPECT_FALSE(trust.trusted);
    EXPECT_TRUE(trust.certificates.empty());
    // Even with no certificate to examine, the result must carry some verification text.
    EXPECT_FALSE(trust.verification.empty());
  }
}

}  // namespace
