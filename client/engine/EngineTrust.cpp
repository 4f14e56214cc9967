/*
 * Parses a PEM chain, fingerprints and verifies its first certificate with OpenSSL, and condenses
 * the outcome into a KSTrust. Two independent routes lead to trust: a pin equal to the SHA-256
 * fingerprint, or a chain that verifies against the system authorities together with a matching
 * host. The fingerprint is taken before the system store is opened, so a pin still decides when
 * that store can't be loaded. Early returns leave the flags not yet reached at false.
 */
#include "client/engine/EngineTrust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace client_engine {

namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Lowercase, high half of the byte first, no separators: 0xA3 becomes "a3". Pins are compared with
// this text as plain strings, so they must have the same form.
std::string Hex(const unsigned char* bytes, unsigned int length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string ToPEM(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return std::string();
  char* data = nullptr;
  // data points into the BIO's own memory, so the string must copy it before the BIO is freed on
  // return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(length));
}

std::string SubjectText(X509* certificate) {
  char buffer[512] = {};
  X509_NAME_oneline(X509_get_subject_name(certificate), buffer, sizeof buffer);
  return buffer;
}

bool IsIPAddress(const std::string& host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  if (!address) return false;
  ASN1_OCTET_STRING_free(address);
  return true;
}

}  // namespace

KSTrust EvaluateTrust(const std::string& certificatePEM, const std::string& host,
                      const std::string& pinnedSHA256) {
  KSTrust trust;
  trust.host = host;

  std::vector<X509Ptr> chain;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificatePEM.data(), int(certificatePEM.size())), BIO_free);
    while (bio) {
      // Null means either the end of the text or a block that can't be parsed; the certificates
      // read before it are kept.
      X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (!certificate) break;
      chain.emplace_back(certificate);
    }
    // Even the normal end of the loop leaves an error in OpenSSL's per-thread queue, where a later
    // call on this thread could take it for its own.
    ERR_clear_error();
  }
  if (chain.empty()) {
    trust.verification = "the server sent no readable certificate";
    return trust;
  }
  for (const X509Ptr& certificate : chain) trust.certificates.push_back(ToPEM(certificate.get()));
  trust.subject = SubjectText(chain[0].get());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (X509_digest(chain[0].get(), EVP_sha256(), digest, &digestLength) == 1) {
    trust.sha256 = Hex(digest, digestLength);
  }
  // Without the test for an empty pin, a failed digest (empty sha256) would equal "no pin" and
  // count as pinned.
  trust.pinned = !pinnedSHA256.empty() && pinnedSHA256 == trust.sha256;

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  struct StackFree {
    // Frees the stack alone: chain still owns the certificates in it.
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!store || !context || !untrusted || X509_STORE_set_default_paths(store.get()) != 1) {
    trust.verification = "the system certificate authorities cannot be read";
    trust.trusted = trust.pinned;
    ERR_clear_error();
    return trust;
  }
  // Starts at 1 because certificate 0 is the one being verified; the others only help to build a
  // path to a system authority.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  if (X509_STORE_CTX_init(context.get(), store.get(), chain[0].get(), untrusted.get()) == 1) {
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    trust.chainVerified = X509_verify_cert(context.get()) == 1;
    trust.verification =
        trust.chainVerified
            ? "ok"
            : X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  } else {
    trust.verification = "the certificate cannot be checked";
  }
  ERR_clear_error();

  trust.hostMatches = IsIPAddress(host) ? X509_check_ip_asc(chain[0].get(), host.c_str(), 0) == 1
                                        : X509_check_host(chain[0].get(), host.data(), host.size(),
                                                          0, nullptr) == 1;
  if (trust.chainVerified && !trust.hostMatches) {
    trust.verification = "the certificate does not name the host " + host;
  }
  trust.trusted = trust.pinned || (trust.chainVerified && trust.hostMatches);
  return trust;
}

}  // namespace client_engine
