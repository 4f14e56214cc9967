// CCertificateServices: self-signed certificates and the report on a certificate that the
// settings store uses to decide on renewal.
//
// Threads: stateless static functions, callable from any thread at once; results go to
// the caller's objects. Failures throw HierarchicalException of class "cert":
//   what 1  the certificate PEM does not parse (or none was given)
//   what 2  the private key PEM does not parse (or none was given)
//   what 3  the private key is encrypted and the passphrase is wrong or missing
//   what 4  the private key does not belong to the certificate
//   what 5  a bad argument for a new certificate (bits, days, serial, names)
//   what 6  the crypto library failed (error: its error code)
//   when    1 loading a pair, 2 creating a certificate, 3 reporting on a certificate
#pragma once

#include <string>
#include <vector>

// Status values of a certificate report.
enum : int {
  kCertificateStatusGood = 0,
  // Self-signed and either weak (RSA or DSA key under 2048 bits, EC key under 224 bits,
  // MD5 or SHA-1 signature) or already expired: making a new one is the cure.
  kCertificateStatusRenewSelfSigned = 8,
};

struct KsCertificateReport {
  std::string subject;             // the subject's CN, else the whole subject on one line
  std::string issuer;              // the issuer's CN likewise: equal to subject if self-signed
  std::vector<std::string> names;  // subjectAltName DNS entries and IP addresses as text
  std::string other;               // the subject's O (organisation), empty when absent
  long expiry = 0;                 // notAfter, Unix seconds
  int status = kCertificateStatusGood;
  bool selfSigned = false;  // subject name equals issuer name and the own key verifies
};

class CCertificateServices {
 public:
  // A new RSA key of `bits` bits and a certificate for it, signed with SHA-256 by that key:
  // subject = issuer = C=country, O=label, CN=commonName (country and label may be null or
  // empty to leave them out), valid from now for `days` days, serial `serial` when it is
  // positive and a random 127-bit number when 0. Extensions: CA:FALSE, key usage
  // digitalSignature and keyEncipherment, extended key usage serverAuth, and a
  // subjectAltName with DNS:commonName when it is a valid host name and also IP:commonName
  // when it is an IP address. Both come back as PEM; the key unencrypted PKCS#8.
  static void CreateSelfSignedCertificate(int bits, int serial, int days, const char* country,
                                          const char* label, const char* commonName,
                                          std::string& certificatePEM, std::string& keyPEM);

  // The report on the first certificate of a PEM text.
  static void DescribeCertificatePEM(const std::string& certificatePEM,
                                     KsCertificateReport& report);
};
