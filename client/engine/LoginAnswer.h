// The answer to a login challenge, as both the daemon and an index check it: the salted
// SHA3-512 hash that the server stores, hashed again with the challenge. Shared by the
// engine and kstool, so that the rule is written once on the client side.
//
// Threads: stateless, any thread.
#pragma once

#include <string>

namespace client_engine {

// The form a server stores a password in (and the form a new password travels in).
std::string StoredPasswordHash(const std::string& password);
// Empty without a password: the answer of a login with no password.
std::string LoginAnswer(const std::string& password, const std::string& challenge);

}  // namespace client_engine
