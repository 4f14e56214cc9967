// Login checks of the settings store: user passwords, anonymous source passwords and the
// daemon's local login key. They only compare (and, on a good user login, may take a new
// password hash); saving the settings afterwards is the caller's business.
#include <cstddef>
#include <string>

#include "foundation/StarterSettings.h"
#include "net/CSSLConnection.h"

namespace {

// Answers and keys are secrets: the time a comparison takes must not tell an attacker how
// many leading bytes were right. Only the length may show, and an answer's length is no
// secret (every digest text of one form has the same length).
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The answer a client gives for a stored hash. An empty challenge asks for the stored hash
// itself (password changes send it that way).
std::string ExpectedSHA3Answer(const std::string& storedHash, const std::string& challenge) {
  if (challenge.empty()) return storedHash;
  std::string expected;
  CSSLConnection::CryptographicHashSHA3_512(storedHash + challenge, true, expected);
  return expected;
}

std::string ExpectedSHA1Answer(const std::string& storedHash, const std::string& challenge) {
  if (challenge.empty()) return storedHash;
  std::string expected;
  CSSLConnection::CryptographicHashSHA1_160(storedHash + challenge, true, expected);
  return expected;
}

// An empty stored hash means "no password of this form", never "any empty answer will
// do"; and an empty answer is never a proof of anything.
bool AnswerFits(const std::string& answer, const std::string& storedHash,
                const std::string& challenge, bool sha3) {
  if (storedHash.empty() || answer.empty()) return false;
  return SameSecret(answer, sha3 ? ExpectedSHA3Answer(storedHash, challenge)
                                 : ExpectedSHA1Answer(storedHash, challenge));
}

bool AnonymousAnswerFits(const StarterSettings::Source& source, const std::string& answer,
                         const std::string& challenge) {
  if (!source.AnonymousLogin) return false;
  return AnswerFits(answer, source.AnonymousPasswordHashSHA3_512, challenge, true) ||
         AnswerFits(answer, source.AnonymousPasswordHash, challenge, false);
}

}  // namespace

void StarterSettings::AuthenticateUserAndPassword(
    const std::string& userName, const std::string& answer, const std::string& newPasswordHash,
    const std::string& challenge, bool localConnection, bool& verified, bool& admin) {
  verified = false;
  admin = false;
  // Several users may share a name: each is tried in file order, so a later one with the
  // fitting password still logs in.
  for (User& user : Users) {
    if (user.Name != userName) continue;
    // The newer form first; a client that still answers with the older one is admitted
    // as long as the older hash is kept.
    if (!AnswerFits(answer, user.PasswordHashSHA3_512, challenge, true) &&
        !AnswerFits(answer, user.PasswordHash, challenge, false)) {
      continue;
    }
    verified = true;
    admin = user.Admin && (user.RemoteAdmin || localConnection);
    // The older hash stays in memory but is no longer written once the newer one is set.
    if (!newPasswordHash.empty()) user.PasswordHashSHA3_512 = newPasswordHash;
    return;
  }
}

bool StarterSettings::VerifyAnonymousPasswordForSource(const std::string& answer,
                                                       const std::string& challenge,
                                                       const std::string& sourcePath) const {
  for (const Source& source : Sources) {
    if (source.Path == sourcePath) return AnonymousAnswerFits(source, answer, challenge);
  }
  return false;
}

bool StarterSettings::VerifyAnonymousPasswordForAnySource(const std::string& answer,
                                                          const std::string& challenge) const {
  for (const Source& source : Sources) {
    if (AnonymousAnswerFits(source, answer, challenge)) return true;
  }
  return false;
}

void StarterSettings::VerifyLoginForSource(
    const std::string& userName, const std::string& answer, const std::string& newPasswordHash,
    const std::string& challenge, const std::string& clientLocalLoginKey,
    const std::string& serverLocalLoginKey, const std::string& sourcePath, bool localConnection,
    bool administratorsPass, bool& verified, bool& admin, bool& logged) {
  verified = false;
  admin = false;
  logged = false;

  // The key proves that the client runs on this machine with access to the daemon's own
  // secret; an unset key on either side admits nobody.
  if (localConnection && !serverLocalLoginKey.empty() && !clientLocalLoginKey.empty() &&
      SameSecret(clientLocalLoginKey, serverLocalLoginKey)) {
    verified = true;
    admin = true;
    logged = true;
    return;
  }

  if (sourcePath.empty()) {
    // A login to the daemon itself.
    if (!userName.empty()) {
      AuthenticateUserAndPassword(userName, answer, newPasswordHash, challenge, localConnection,
                                  verified, admin);
      logged = verified;
    } else {
      verified = VerifyAnonymousPasswordForAnySource(answer, challenge);
      logged = verified;
    }
    return;
  }

  if (userName.empty()) {
    verified = VerifyAnonymousPasswordForSource(answer, challenge, sourcePath);
    logged = verified;
    return;
  }
  AuthenticateUserAndPassword(userName, answer, newPasswordHash, challenge, localConnection,
                              verified, admin);
  if (!verified) return;
  logged = (administratorsPass && admin) || UserAllowedForSource(userName, sourcePath);
}
