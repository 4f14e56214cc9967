// The "NetC" error class: what a connection's failure was and when it came
// (CSSLConnection, NetAddresses). Callers that tell one failure from another (a listener
// that retries a taken port, a server that logs a time-out of its own deadline) compare
// against these names instead of their own copies of the numbers. The meaning of each
// number is in CSSLConnection.h; docs/platform.md lists the class with the others.
#pragma once

#include <cstdint>

#include "base/HierarchicalException.h"

namespace net_error {

inline constexpr uint32_t kClass = KsClassCode("NetC");

enum What : int32_t {
  kNotResolved = 1,
  kRefused = 2,
  kTimeOut = 3,
  kPeerClosed = 4,
  kNoFreePort = 5,
  kLineTooLong = 6,
  kClosed = 7,
  kIOError = 8,
  kTLSFailure = 9,
  kWrongUse = 10,
  kClearTextAtTLS = 11,
};

enum When : int32_t {
  kListen = 1,
  kConnect = 2,
  kAccept = 3,  // the wait of an Accept ended
  kRead = 4,
  kWrite = 5,
  kStartTLS = 6,
  kAcceptClosed = 7,  // Accept on a connection already closed
  kAddress = 8,       // addresses, SetPeer, GetPeerAddress
  // A taken port range comes as (kNoFreePort, kNoFreePortWhen); a listener retries its
  // rebind while it gets exactly that pair.
  kNoFreePortWhen = 3,
};

// The error field of a time-out (kTimeOut) that the connection's own deadline
// (CSSLConnection::SetDeadline) caused, not the time-out of a single call.
inline constexpr int32_t kDeadlineError = 1;

}  // namespace net_error
