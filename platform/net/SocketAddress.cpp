/*
 * Converts between host text, socket addresses and NumericAddress, and tells whether an address
 * belongs to this machine. ParseNumeric and FromSockaddr both send IPv6 bytes through SetV6, which
 * folds mapped addresses into IPv4. Later comparison and printing therefore see one form for each
 * address.
 */
#include "net/SocketAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <cstring>

namespace ks_net {
namespace {

bool IsV4Mapped(const unsigned char* b) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, sizeof kPrefix) == 0;
}

void SetV6(NumericAddress& out, const unsigned char* bytes) {
  if (IsV4Mapped(bytes)) {
    out.family = AF_INET;
    std::memset(out.bytes, 0, sizeof out.bytes);
    std::memcpy(out.bytes, bytes + 12, 4);
  } else {
    out.family = AF_INET6;
    std::memcpy(out.bytes, bytes, 16);
  }
}

bool Same(const NumericAddress& a, const NumericAddress& b) {
  if (a.family != b.family) return false;
  return std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

}  // namespace

bool ParseNumeric(const std::string& host, NumericAddress& address) {
  std::string text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1"; the interface is lost.
  size_t zone = text.find('%');
  if (zone != std::string::npos) text.erase(zone);
  unsigned char bytes[16] = {};
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    address = NumericAddress();
    address.family = AF_INET;
    std::memcpy(address.bytes, bytes, 4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    address = NumericAddress();
    SetV6(address, bytes);
    return true;
  }
  return false;
}

// For an unsupported family out is left reset to AF_UNSPEC; for a null address it is untouched.
// The port is written only on success, in host byte order.
bool FromSockaddr(const sockaddr* address, NumericAddress& out, uint16_t* port) {
  if (address == nullptr) return false;
  out = NumericAddress();
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    // Copying into a typed local avoids alignment and aliasing trouble; the caller's storage must
    // hold the full structure for its family.
    std::memcpy(&v4, address, sizeof v4);
    out.family = AF_INET;
    std::memcpy(out.bytes, &v4.sin_addr, 4);
    if (port) *port = ntohs(v4.sin_port);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    SetV6(out, reinterpret_cast<const unsigned char*>(&v6.sin6_addr));
    if (port) *port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

std::string ToText(const NumericAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  // A family inet_ntop does not know, such as the default AF_UNSPEC, gives empty text.
  if (inet_ntop(address.family, address.bytes, text, sizeof text) == nullptr) return {};
  return text;
}

bool IsAddressOfThisMachine(const NumericAddress& address) {
  if (address.family == AF_INET && address.bytes[0] == 127) return true;
  if (address.family == AF_INET6) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(address.bytes, kLoopback, 16) == 0) return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    NumericAddress own;
    if (FromSockaddr(entry->ifa_addr, own) && Same(own, address)) found = true;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace ks_net
