// OpenSSL helpers shared by the platform's own crypto and network code. This header
// includes OpenSSL, so only platform .cpp files include it, never a public header and
// never server code.
//
// Threads: stateless functions, any thread. The smart pointers own what they hold; the
// parse functions hand ownership to the caller.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CCertificateServices.h"

namespace ks_openssl {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reasons queued by OpenSSL on this thread as one text ("" when none), and the
// queue emptied; `code` receives the first error code truncated to 32 bits.
std::string TakeErrorText(int32_t* code = nullptr);

// Every certificate of a PEM text, the first one first. Throws "cert" 1 when none parses.
std::vector<X509Ptr> ParseCertificatesPEM(const char* pem, int32_t when);

// The private key of a PEM text (any of PKCS#8, encrypted PKCS#8 or the traditional
// forms). Throws "cert" 2 when it does not parse, "cert" 3 when it is encrypted and
// passphrase (null or empty: none) does not open it. Never prompts on a terminal.
PkeyPtr ParsePrivateKeyPEM(const char* pem, const char* passphrase, int32_t when);

// Throws "cert" 4 when key is not the private key of certificate.
void CheckKeyMatches(X509* certificate, EVP_PKEY* key, int32_t when);

void DescribeCertificate(X509* certificate, KsCertificateReport& report);

// The PEM text of a certificate.
std::string CertificateToPEM(X509* certificate);

}  // namespace ks_openssl
