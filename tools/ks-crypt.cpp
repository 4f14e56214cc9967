// ks-crypt: the secret forms that the server programs and their clients share, by hand.
// Operators use it to produce the encrypted form of a password for the daemon's command
// line, and tests use it to check the forms from outside.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "net/CSSLConnection.h"
#include "runtime/FileServices.h"

namespace {

// Converts secrets and certificates between their plain and stored forms, one command a run. Run
// picks the command by its name and, for the certificate commands, by the number of words; each
// result goes to standard output. Encrypt, decrypt and hash take their key or salt from
// KsSharedSecrets, so their results match programs that use the same secrets. A new certificate
// and an existing pair are both reported through Describe.
const char kUsage[] =
    "usage: ks-crypt encrypt [text]      AES-256 form of text under the shared key\n"
    "       ks-crypt decrypt [text]      the text of an AES-256 form\n"
    "       ks-crypt hash [password]     salted SHA3-512 hash text of a password\n"
    "       ks-crypt selfsigned NAME CERT KEY\n"
    "                                    new self-signed certificate for host NAME,\n"
    "                                    written to CERT and KEY (mode 0600)\n"
    "       ks-crypt describe CERT KEY [PASSPHRASE]\n"
    "                                    what the server sees of a certificate pair\n"
    "Without text, the text is the first line of standard input (keeps secrets out of\n"
    "the process list).\n";

// An argument that is present wins even when it is empty, and standard input is then left unread.
// At the end of input the result is an empty string.
std::string ArgumentOrInput(int argc, char** argv, int index) {
  if (index < argc) return argv[index];
  std::string line;
  std::getline(std::cin, line);
  return line;
}

void Describe(const std::string& certificate, const std::string& key,
              const std::string& passphrase) {
  std::string subject, issuer, other;
  std::vector<std::string> names;
  long expiry = 0;
  int status = 0;
  CSSLConnection connection;
  // One call reads the pair and fills in all the values printed below; they start out empty or
  // zero.
  connection.UseCertificateAndPrivateKeyData(certificate.c_str(), key.c_str(), passphrase.c_str(),
                                             &subject, &names, &issuer, &other, &expiry, &status);
  std::printf("subject: %s\nissuer: %s\norganisation: %s\n", subject.c_str(), issuer.c_str(),
              other.c_str());
  for (const auto& name : names) std::printf("name: %s\n", name.c_str());
  // The last line compares the two names as text and does not look at the signature.
  std::printf("expiry: %ld\nstatus: %d\nself-signed: %s\n", expiry, status,
              subject == issuer ? "yes" : "no");
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string command = argv[1];
  const KsSecrets& secrets = KsSharedSecrets();
  std::string out;
  if (command == "encrypt" || command == "decrypt") {
    // One function works in both directions; its first argument chooses encryption, so decrypt
    // passes false.
    CCryptoServices::SymetricEncryptAES256AndBase64Encode(
        command == "encrypt", secrets.symmetricKey, ArgumentOrInput(argc, argv, 2), out);
    std::printf("%s\n", out.c_str());
  } else if (command == "hash") {
    CSSLConnection::CryptographicHashSHA3_512(ArgumentOrInput(argc, argv, 2), secrets.passwordSalt,
                                              true, out);
    // The word count includes the program and the command, so three operands make 5. With another
    // count the command falls through to the usage text and status 1.
    std::printf("%s\n", out.c_str());
  } else if (command == "selfsigned" && argc == 5) {
    std::string certificate, key;
    CSSLConnection::CreateSelfSignedCertificate(
        2048, 0, 9125, "CH", "Kestrun Self-signed certificate", argv[2], certificate, key);
    KsWriteFileAtomic(argv[3], certificate, 0644);
    // The key is readable by its owner alone, while the certificate above may be read by everyone.
    KsWriteFileAtomic(argv[4], key, 0600);
    Describe(certificate, key, "");
  } else if (command == "describe" && (argc == 4 || argc == 5)) {
    Describe(KsReadFile(argv[2]), KsReadFile(argv[3]), argc == 5 ? argv[4] : "");
  } else if (command == "-h" || command == "--help") {
    std::fputs(kUsage, stdout);
  } else {
    std::fputs(kUsage, stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "ks-crypt: %s\n", CurrentHierarchicalException().what());
    // Status 2 tells a failed operation from bad usage, which returns 1.
    return 2;
  }
}
