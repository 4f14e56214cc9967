// Socket address helpers of the connection class. Internal to platform/net: it includes
// POSIX headers, so no public header includes it.
//
// Threads: pure functions, any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace ks_net {

// An address reduced to its family and bytes, IPv4-mapped IPv6 turned into IPv4.
struct NumericAddress {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
};

// Numeric host text ("127.0.0.1", "::1", "[::1]", "fe80::1%eth0") to an address; false
// for anything else (host names are not resolved here).
bool ParseNumeric(const std::string& host, NumericAddress& address);

// From a socket address; false for families other than IPv4 and IPv6.
bool FromSockaddr(const sockaddr* address, NumericAddress& out, uint16_t* port = nullptr);

// Numeric text of an address; IPv4-mapped IPv6 shows as plain IPv4.
std::string ToText(const NumericAddress& address);

// Loopback (127.0.0.0/8, ::1) or an address of one of this machine's interfaces.
bool IsAddressOfThisMachine(const NumericAddress& address);

}  // namespace ks_net
