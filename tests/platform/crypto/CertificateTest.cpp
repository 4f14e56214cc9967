#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "base/HierarchicalException.h"
#include "crypto/CCertificateServices.h"

namespace {

constexpr long kDay = 24 * 60 * 60;

// Certificates that CreateSelfSignedCertificate never makes (weak, expired, CA-signed),
// built with the library directly so that the report's judgement can be checked.
EVP_PKEY* NewRSA(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  EXPECT_NE(key, nullptr);
  return key;
}

std::string MakeCertificatePEM(int bits, const EVP_MD* md, long fromSeconds, long toSeconds,
                               bool signedByCA) {
  EVP_PKEY* key = NewRSA(bits);
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x), toSeconds);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Leaf Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("leaf.example"), -1, -1, 0);
  EVP_PKEY* signer = key;
  if (signedByCA) {
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
    signer = NewRSA(2048);
  } else {
    X509_set_issuer_name(x, subject);
  }
  EXPECT_GT(X509_sign(x, signer, md), 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, size_t(length));
  BIO_free(bio);
  if (signer != key) EVP_PKEY_free(signer);
  EVP_PKEY_free(key);
  X509_free(x);
  return pem;
}

KsCertificateReport Describe(const std::string& pem) {
  KsCertificateReport report;
  CCertificateServices::DescribeCertificatePEM(pem, report);
  return report;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class SelfSignedCertificate : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CCertificateServices::CreateSelfSignedCertificate(2048, 0, 9125, "CH",
                                                      "Kestrun Self-signed certificate",
                                                      "ks-test.example", sCertificate, sKey);
  }
  static std::string sCertificate;
  static std::string sKey;
};
std::string SelfSignedCertificate::sCertificate;
std::string SelfSignedCertificate::sKey;

TEST_F(SelfSignedCertificate, ReportNamesTheHostAndLabel) {
  EXPECT_EQ(sCertificate.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(sKey.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // PKCS#8, not encrypted

  const long now = long(std::time(nullptr));
  KsCertificateReport report = Describe(sCertificate);
  EXPECT_EQ(report.subject, "ks-test.example");
  EXPECT_EQ(report.issuer, report.subject);
  EXPECT_TRUE(report.selfSigned);
  EXPECT_TRUE(Contains(report.names, "ks-test.example"));
  EXPECT_EQ(report.other, "Kestrun Self-signed certificate");
  EXPECT_NEAR(double(report.expiry), double(now + 9125 * kDay), double(kDay));
  EXPECT_EQ(report.status, kCertificateStatusGood);
}

TEST_F(SelfSignedCertificate, CarriesServerExtensionsAndSHA256Signature) {
  BIO* bio = BIO_new_mem_buf(sCertificate.data(), int(sCertificate.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_TRUE(X509_get_extension_flags(x) & EXFLAG_KUSAGE);
  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_host(x, "ks-test.example", 0, 0, nullptr), 1);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_NE(ASN1_INTEGER_get(serial), 0);
  X509_free(x);
}

TEST_F(SelfSignedCertificate, TwoCertificatesHaveDifferentKeysAndSerials) {
  std::string certificate, key;
  CCertificateServices::CreateSelfSignedCertificate(1024, 0, 1, "CH", "L", "ks-test.example",
                                                    certificate, key);
  EXPECT_NE(certificate, sCertificate);
  EXPECT_NE(key, sKey);
}

TEST(CertificateCreation, CommonNameDecidesTheAlternativeNames) {
  struct Case {
    const char* label;
    const char* commonName;
    std::vector<std::string> names;
  } cases[] = {
      {"IPv4 address", "192.0.2.7", {"192.0.2.7", "192.0.2.7"}},
      {"IPv6 address", "2001:0db8:0::1", {"2001:0db8:0::1", "2001:db8::1"}},
      {"not a host name", "Kestrun Self-signed certificate", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string certificate, key;
    CCertificateServices::CreateSelfSignedCertificate(1024, 12345, 30, nullptr, nullptr,
                                                      c.commonName, certificate, key);
    KsCertificateReport report = Describe(certificate);
    EXPECT_EQ(report.subject, c.commonName);
    EXPECT_EQ(report.other, "");
    // The DNS entry repeats the text, the IP entry holds the address (shown canonically).
    EXPECT_EQ(report.names, c.names);
  }
}

TEST(CertificateCreation, BadArgumentsAreRejected) {
  struct Case {
    const char* label;
    int bits;
    int serial;
    int days;
    const char* country;
    const char* commonName;
  } cases[] = {
      {"tiny key", 512, 0, 10, "CH", "host"},
      {"huge key", 65536, 0, 10, "CH", "host"},
      {"no validity", 2048, 0, 0, "CH", "host"},
      {"negative serial", 2048, -4, 10, "CH", "host"},
      {"missing common name", 2048, 0, 10, "CH", nullptr},
      {"empty common name", 2048, 0, 10, "CH", ""},
      {"three-letter country", 2048, 0, 10, "CHE", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string certificate = "untouched", key = "untouched";
    try {
      CCertificateServices::CreateSelfSignedCertificate(c.bits, c.serial, c.days, c.country,
                                                        "label", c.commonName, certificate, key);
      ADD_FAILURE() << "no exception";
    } catch (const HierarchicalException& e) {
      EXPECT_TRUE(e.FirstIs(KsClassCode("cert"), 5)) << e.what();
    }
    EXPECT_EQ(certificate, "untouched");
    EXPECT_EQ(key, "untouched");
  }
}

TEST(CertificateReport, StatusAsksToRenewOnlyWeakOrExpiredSelfSignedCertificates) {
  const long now = long(std::time(nullptr));
  struct Case {
    const char* label;
    int bits;
    const EVP_MD* md;
    long from, to;
    bool signedByCA;
    int status;
  } cases[] = {
      {"strong self-signed", 2048, EVP_sha256(), 0, 30 * kDay, false, kCertificateStatusGood},
      {"short key, self-signed", 1024, EVP_sha256(), 0, 30 * kDay, false,
       kCertificateStatusRenewSelfSigned},
      {"SHA-1 signature, self-signed", 2048, EVP_sha1(), 0, 30 * kDay, false,
       kCertificateStatusRenewSelfSigned},
      {"expired, self-signed", 2048, EVP_sha256(), -10 * kDay, -kDay, false,
       kCertificateStatusRenewSelfSigned},
      {"short key and SHA-1 but CA-signed", 1024, EVP_sha1(), 0, 30 * kDay, true,
       kCertificateStatusGood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KsCertificateReport report =
        Describe(MakeCertificatePEM(c.bits, c.md, c.from, c.to, c.signedByCA));
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.subject, "leaf.example");
    EXPECT_EQ(report.other, "Leaf Org");
    EXPECT_EQ(report.issuer, c.signedByCA ? "Test CA" : "leaf.example");
    EXPECT_EQ(report.selfSigned, !c.signedByCA);
    EXPECT_NEAR(double(report.expiry), double(now + c.to), 60.0);
    EXPECT_TRUE(report.names.empty());
  }
}

TEST(CertificateReport, SubjectWithoutCommonNameIsGivenWhole) {
  EVP_PKEY* key = NewRSA(1024);
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), kDay);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CH"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Only Org"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, size_t(length));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);

  KsCertificateReport report = Describe(pem);
  EXPECT_EQ(report.subject, "C = CH, O = Only Org");
  EXPECT_EQ(report.issuer, report.subject);
  EXPECT_EQ(report.other, "Only Org");
}

TEST(CertificateReport, UnreadableCertificateThrows) {
  const std::string cases[] = {
      "",
      "not a certificate",
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
  };
  for (const auto& pem : cases) {
    SCOPED_TRACE(pem);
    try {
      Describe(pem);
      ADD_FAILURE() << "no exception";
    } catch (const HierarchicalException& e) {
      EXPECT_TRUE(e.FirstIs(KsClassCode("cert"), 1)) << e.what();
    }
  }
}

}  // namespace
