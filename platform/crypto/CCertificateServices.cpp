/*
 * Creates self-signed RSA server certificates as PEM text and describes certificates given as PEM.
 * Creation checks its arguments, generates the key, fills in the certificate, signs it and only
 * then writes both texts. The OpenSSL steps depend on that order, since later ones read what
 * earlier ones stored. Bad arguments and library failures leave as HierarchicalException "cert",
 * with what 5 and 6 respectively.
 */
#include "crypto/CCertificateServices.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <functional>

#include "base/HierarchicalException.h"
#include "crypto/OpenSSLSupport.h"

namespace {

constexpr uint32_t kCert = KsClassCode("cert");
constexpr int32_t kWhenCreate = 2;
constexpr int32_t kWhenReport = 3;

constexpr int kMinimumBits = 1024;
constexpr int kMaximumBits = 16384;
constexpr int kMaximumDays = 100 * 366;

// Fetches the library's reason before building the exception; when there is none, the message is
// just doing, without the colon.
[[noreturn]] void ThrowLibraryFailure(const std::string& doing) {
  int32_t code = 0;
  std::string reason = ks_openssl::TakeErrorText(&code);
  throw HierarchicalException(kCert, 6, kWhenCreate, code,
                              doing + (reason.empty() ? std::string() : ": " + reason));
}

[[noreturn]] void ThrowBadArgument(const std::string& why) {
  throw HierarchicalException(kCert, 5, kWhenCreate, 0, why);
}

// Sixteen bytes hold either result: inet_pton writes 4 for IPv4 and 16 for IPv6. The bytes
// themselves are not used.
bool IsIPAddress(const char* text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text, bytes) == 1 || inet_pton(AF_INET6, text, bytes) == 1;
}

// A name that TLS clients can match: dot-separated labels of letters, digits and inner
// hyphens, optionally a leading "*" label.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  bool firstLabel = true;
  // The <= lets the loop run once more after a trailing dot: "a." leaves start at 2, equal to the
  // size, and the empty label found there is refused. For "a.b" start ends at 4 and the loop
  // stops.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    std::string label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    // Only a whole first label may be "*": "*.example.com" passes, while "a.*" and
    // "w*.example.com" fail on the character check.
    if (!(firstLabel && label == "*")) {
      for (char c : label) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
      }
      if (label.front() == '-' || label.back() == '-') return false;
    }
    firstLabel = false;
    start = end + 1;
  }
  return true;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The steps run in order and stop at the first failure, so a null ctx is never used. The returned
// pointer takes ownership of key.
ks_openssl::PkeyPtr GenerateRSA(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    ThrowLibraryFailure("cannot generate a " + std::to_string(bits) + "-bit RSA key");
  }
  return ks_openssl::PkeyPtr(key);
}

// A positive serial is stored as given and 0 asks for a random one; the caller has already refused
// negative values. Both ways write into the integer that the certificate itself owns, so there is
// nothing to free here.
void SetSerial(X509* certificate, int serial) {
  if (serial > 0) {
    if (ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial) != 1) {
      ThrowLibraryFailure("cannot set the certificate serial number");
    }
    return;
  }
  // 127 random bits: positive in DER and unique enough that clients never see two
  // certificates from one issuer with one serial.
  std::unique_ptr<BIGNUM, BnFree> number(BN_new());
  if (!number) ThrowLibraryFailure("cannot draw a random serial number");
  // Draws again on zero, which would not be a positive serial number.
  do {
    if (BN_rand(number.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      ThrowLibraryFailure("cannot draw a random serial number");
    }
  } while (BN_is_zero(number.get()));
  if (BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) == nullptr) {
    ThrowLibraryFailure("cannot set the certificate serial number");
  }
}

// Leaves out a null or empty value. Otherwise the first -1 takes the length from the terminating
// null, and the last two arguments append the entry as a new component, so the order of calls is
// the order within the name.
void AddNameEntry(X509_NAME* name, const char* field, const char* value) {
  if (value == nullptr || *value == '\0') return;
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1) {
    ThrowLibraryFailure(std::string("cannot put \"") + value + "\" into the certificate name as " +
                        field);
  }
}

void AddExtension(X509* certificate, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str());
  if (extension == nullptr) {
    ThrowLibraryFailure("cannot make the certificate extension " + value);
  }
  // X509_add_ext stores a copy, so the local extension is freed whether or not adding worked, and
  // before ThrowLibraryFailure can leave the function.
  int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) ThrowLibraryFailure("cannot add the certificate extension " + value);
}

// Runs write against a memory BIO and returns what it wrote; write must return 1 for success.
std::string PemOf(const std::function<int(BIO*)>& write, const char* what) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) ThrowLibraryFailure(std::string("cannot write the ") + what);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the bytes are copied out before bio is destroyed.
  return std::string(data, size_t(length));
}

}  // namespace

void CCertificateServices::CreateSelfSignedCertificate(int bits, int serial, int days,
                                                       const char* country, const char* label,
                                                       const char* commonName,
                                                       std::string& certificatePEM,
                                                       std::string& keyPEM) {
  if (bits < kMinimumBits || bits > kMaximumBits) {
    ThrowBadArgument("an RSA key of " + std::to_string(bits) + " bits is not supported (" +
                     std::to_string(kMinimumBits) + " to " + std::to_string(kMaximumBits) + ")");
  }
  if (days < 1 || days > kMaximumDays) {
    ThrowBadArgument("a certificate valid for " + std::to_string(days) +
                     " days is not supported (1 to " + std::to_string(kMaximumDays) + ")");
  }
  if (serial < 0) ThrowBadArgument("a negative certificate serial number is not allowed");
  if (commonName == nullptr || *commonName == '\0') {
    ThrowBadArgument("a certificate needs a common name");
  }
  // A null or empty country is accepted, and AddNameEntry then omits the field.
  if (country != nullptr && *country != '\0' && std::strlen(country) != 2) {
    ThrowBadArgument(std::string("the country \"") + country +
                     "\" is not a two-letter country code");
  }
  // OpenSSL keeps its errors in a per-thread queue; emptying it stops an older failure from being
  // reported as the reason for one below.
  ERR_clear_error();

  ks_openssl::PkeyPtr key = GenerateRSA(bits);
  ks_openssl::X509Ptr certificate(X509_new());
  if (!certificate) ThrowLibraryFailure("cannot make a certificate");
  X509* x = certificate.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) ThrowLibraryFailure("cannot set the version");
  SetSerial(x, serial);
  // The period starts now and ends days later; the null time in the second call also means the
  // current time.
  if (X509_gmtime_adj(X509_getm_notBefore(x), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(x), days, 0, nullptr) == nullptr) {
    ThrowLibraryFailure("cannot set the validity period");
  }
  if (X509_set_pubkey(x, key.get()) != 1) ThrowLibraryFailure("cannot set the public key");

  // This is the certificate's own name object, so the entries change the certificate directly. The
  // issuer is set from a copy of it, which is why all entries come first; equal subject and issuer
  // are what self-signed means.
  X509_NAME* name = X509_get_subject_name(x);
  AddNameEntry(name, "C", country);
  AddNameEntry(name, "O", label);
  AddNameEntry(name, "CN", commonName);
  if (X509_set_issuer_name(x, name) != 1) ThrowLibraryFailure("cannot set the issuer name");

  X509V3_CTX ctx;
  // The same certificate serves as issuer and subject. The "hash" key identifier below is computed
  // from its public key, so X509_set_pubkey must have run before.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  AddExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(x, &ctx, NID_ext_key_usage, "serverAuth");
  AddExtension(x, &ctx, NID_subject_key_identifier, "hash");
  std::string alternatives;
  if (IsIPAddress(commonName)) {
    alternatives = std::string("DNS:") + commonName + ",IP:" + commonName;
  } else if (IsHostName(commonName)) {
    alternatives = std::string("DNS:") + commonName;
  }
  if (!alternatives.empty()) AddExtension(x, &ctx, NID_subject_alt_name, alternatives);

  // The signature covers the fields and extensions set above, so any change to them must come
  // before this. X509_sign returns the signature's length, not 1, on success.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    ThrowLibraryFailure("cannot sign the certificate");
  }
  std::string newCertificate =
      PemOf([x](BIO* bio) { return PEM_write_bio_X509(bio, x); }, "certificate");
  std::string newKey = PemOf(
      [&key](BIO* bio) {
        // No cipher and no passphrase are given, so the key text is unencrypted PKCS #8 and
        // callers must keep it secret.
        return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      },
      "private key");
  // The outputs are assigned only after both texts exist, so a failure leaves the caller's strings
  // as they were and never pairs a new certificate with an old key.
  certificatePEM = std::move(newCertificate);
  keyPEM = std::move(newKey);
}

void CCertificateServices::DescribeCertificatePEM(const std::string& certificatePEM,
                                                  KsCertificateReport& report) {
  std::vector<ks_openssl::X509Ptr> chain =
      ks_openssl::ParseCertificatesPEM(certificatePEM.c_str(), kWhenReport);
  // Only the first certificate in the text is described, even when more follow it.
  ks_openssl::DescribeCertificate(chain.front().get(), report);
}
