#include "crypto/OpenSSLSupport.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "base/HierarchicalException.h"

namespace ks_openssl {
namespace {

constexpr uint32_t kCert = KsClassCode("cert");

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(const char* text) {
  BioPtr bio(BIO_new_mem_buf(text, -1));
  if (!bio) {
    int32_t code = 0;
    std::string reason = TakeErrorText(&code);
    throw HierarchicalException(kCert, 6, 0, code, "out of memory for a PEM buffer: " + reason);
  }
  return bio;
}

// Hands OpenSSL the configured passphrase; with none it answers "no passphrase" instead
// of letting OpenSSL prompt on a terminal that a daemon does not have.
int PassphraseCallback(char* buffer, int size, int, void* user) {
  const char* passphrase = static_cast<const char*>(user);
  if (passphrase == nullptr || size <= 0) return 0;
  size_t length = std::strlen(passphrase);
  if (length > size_t(size)) return -1;
  std::memcpy(buffer, passphrase, length);
  return int(length);
}

bool LooksEncrypted(const char* pem) {
  return std::strstr(pem, "-----BEGIN ENCRYPTED PRIVATE KEY-----") != nullptr ||
         std::strstr(pem, "Proc-Type: 4,ENCRYPTED") != nullptr;
}

std::string Utf8(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) {
    TakeErrorText();
    return {};
  }
  std::string text(reinterpret_cast<const char*>(utf8), size_t(length));
  OPENSSL_free(utf8);
  return text;
}

std::string EntryText(const X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

std::string OneLine(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, size_t(length)) : std::string();
}

std::string NameForReport(const X509_NAME* name) {
  std::string cn = EntryText(name, NID_commonName);
  return cn.empty() ? OneLine(name) : cn;
}

std::string AddressText(const ASN1_OCTET_STRING* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const unsigned char* bytes = ASN1_STRING_get0_data(address);
  int length = ASN1_STRING_length(address);
  if (length == 4) return inet_ntop(AF_INET, bytes, text, sizeof text) ? text : "";
  if (length == 16) return inet_ntop(AF_INET6, bytes, text, sizeof text) ? text : "";
  return {};
}

bool IsWeak(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key != nullptr) {
    int bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
      case EVP_PKEY_RSA:
      case EVP_PKEY_RSA_PSS:
      case EVP_PKEY_DSA:
      case EVP_PKEY_DH:
        if (bits < 2048) return true;
        break;
      case EVP_PKEY_EC:
        if (bits < 224) return true;
        break;
      default:
        break;
    }
  }
  int mdNid = NID_undef;
  if (X509_get_signature_info(certificate, &mdNid, nullptr, nullptr, nullptr) == 1) {
    switch (mdNid) {
      case NID_md2:
      case NID_md4:
      case NID_md5:
      case NID_md5_sha1:
      case NID_sha1:
        return true;
      default:
        break;
    }
  }
  TakeErrorText();
  return false;
}

}  // namespace

std::string TakeErrorText(int32_t* code) {
  std::string text;
  bool first = true;
  while (unsigned long error = ERR_get_error()) {
    if (first && code != nullptr) *code = int32_t(error & 0x7fffffff);
    first = false;
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

std::vector<X509Ptr> ParseCertificatesPEM(const char* pem, int32_t when) {
  if (pem == nullptr || *pem == '\0') {
    throw HierarchicalException(kCert, 1, when, 0, "no certificate was given");
  }
  ERR_clear_error();
  BioPtr bio = MemoryBio(pem);
  std::vector<X509Ptr> chain;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, PassphraseCallback, nullptr)) {
    chain.emplace_back(x);
  }
  int32_t code = 0;
  std::string reason = TakeErrorText(&code);
  if (chain.empty()) {
    throw HierarchicalException(kCert, 1, when, code,
                                "the certificate is not a readable PEM certificate" +
                                    (reason.empty() ? std::string() : ": " + reason));
  }
  return chain;
}

PkeyPtr ParsePrivateKeyPEM(const char* pem, const char* passphrase, int32_t when) {
  if (pem == nullptr || *pem == '\0') {
    throw HierarchicalException(kCert, 2, when, 0, "no private key was given");
  }
  ERR_clear_error();
  BioPtr bio = MemoryBio(pem);
  const char* usable = (passphrase != nullptr && *passphrase != '\0') ? passphrase : nullptr;
  PkeyPtr key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, const_cast<char*>(usable)));
  int32_t code = 0;
  std::string reason = TakeErrorText(&code);
  if (!key) {
    if (LooksEncrypted(pem)) {
      throw HierarchicalException(kCert, 3, when, code,
                                  usable
                                      ? "the private key passphrase is wrong"
                                      : "the private key is encrypted and no passphrase was given");
    }
    throw HierarchicalException(kCert, 2, when, code,
                                "the private key is not a readable PEM key" +
                                    (reason.empty() ? std::string() : ": " + reason));
  }
  return key;
}

void CheckKeyMatches(X509* certificate, EVP_PKEY* key, int32_t when) {
  ERR_clear_error();
  if (X509_check_private_key(certificate, key) != 1) {
    int32_t code = 0;
    TakeErrorText(&code);
    throw HierarchicalException(kCert, 4, when, code,
                                "the private key does not belong to the certificate");
  }
}

void DescribeCertificate(X509* certificate, KsCertificateReport& report) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const X509_NAME* issuer = X509_get_issuer_name(certificate);
  report.subject = NameForReport(subject);
  report.issuer = NameForReport(issuer);
  report.other = EntryText(subject, NID_organizationName);

  report.names.clear();
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (alternatives != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alternatives, i);
      std::string text;
      if (entry->type == GEN_DNS) text = Utf8(entry->d.dNSName);
      if (entry->type == GEN_IPADD) text = AddressText(entry->d.iPAddress);
      if (!text.empty()) report.names.push_back(std::move(text));
    }
    GENERAL_NAMES_free(alternatives);
  }

  report.expiry = 0;
  struct tm notAfter = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &notAfter) == 1) {
    report.expiry = long(timegm(&notAfter));
  }

  EVP_PKEY* own = X509_get0_pubkey(certificate);
  report.selfSigned =
      X509_NAME_cmp(subject, issuer) == 0 && own != nullptr && X509_verify(certificate, own) == 1;
  bool expired = report.expiry <= long(std::time(nullptr));
  report.status = (report.selfSigned && (IsWeak(certificate) || expired))
                      ? kCertificateStatusRenewSelfSigned
                      : kCertificateStatusGood;
  TakeErrorText();
}

std::string CertificateToPEM(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    TakeErrorText();
    return {};
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(length));
}

}  // namespace ks_openssl
