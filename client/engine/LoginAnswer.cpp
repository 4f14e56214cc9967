/*
 * Derives login hashes in two steps, salting and hashing the password, then hashing that result
 * with the server's challenge, so a login can prove the password without sending it.
 */
#include "client/engine/LoginAnswer.h"

#include "crypto/SharedSecrets.h"
#include "net/CSSLConnection.h"

namespace client_engine {

std::string StoredPasswordHash(const std::string& password) {
  std::string stored;
  CSSLConnection::CryptographicHashSHA3_512(password, KsSharedSecrets().passwordSalt, true, stored);
  return stored;
}

std::string LoginAnswer(const std::string& password, const std::string& challenge) {
  std::string answer;
  if (!password.empty()) {
    // The stored hash comes first and the challenge is appended; the checking side must join them
    // in the same order, or the answers differ.
    CSSLConnection::CryptographicHashSHA3_512(StoredPasswordHash(password) + challenge, true,
                                              answer);
  }
  return answer;
}

}  // namespace client_engine
