// The trust decision on a server's certificate: OpenSSL's verification against the system
// authorities and the host name, or a pin of the engine settings.
//
// Threads: stateless functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KSTrust {
  std::vector<std::string> certificates;  // PEM, the server's own first
  std::string host;
  std::string sha256;  // of the first certificate's DER
  std::string subject;
  std::string verification;  // "ok" or OpenSSL's reason
  bool chainVerified = false;
  bool hostMatches = false;
  bool pinned = false;
  bool trusted = false;  // pinned, or verified and for this host
};

namespace client_engine {

// Evaluates certificatePEM (the first certificate and any chain after it) for host; pinned
// holds the SHA-256 pinned for this server (empty: none). Never throws for a bad
// certificate: it is then untrusted, with the reason as its verification text.
KSTrust EvaluateTrust(const std::string& certificatePEM, const std::string& host,
                      const std::string& pinnedSHA256);

}  // namespace client_engine
