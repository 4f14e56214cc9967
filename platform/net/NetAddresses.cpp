/*
 * Turns the system's interface list and the resolver's answers into numeric address texts. Both
 * functions pass raw socket addresses through ks_net::FromSockaddr and ks_net::ToText, so one
 * address gets the same text from either. A failed system call becomes a HierarchicalException; an
 * entry that has no IPv4 or IPv6 form is passed over.
 */
#include "net/NetAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/HierarchicalException.h"
#include "net/NetErrors.h"
#include "net/SocketAddress.h"

std::vector<std::string> KsMachineIPAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    const int error = errno;
    throw HierarchicalException(
        net_error::kClass, net_error::kIOError, net_error::kAddress, error,
        std::string("the machine's addresses cannot be listed: ") + std::strerror(error));
  }
  // Frees the list on each way out, including an exception from the string or vector work below.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
  std::vector<std::string> addresses;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    ks_net::NumericAddress address;
    if (!ks_net::FromSockaddr(entry->ifa_addr, address)) continue;
    std::string text = ks_net::ToText(address);
    if (text.empty()) continue;
    // Texts carry no zone, so fe80::1 on two interfaces gives one entry, at its first position.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  return addresses;
}

std::string KsResolveHostToAddress(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from repeating each address for stream, datagram and raw
  // sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // An empty name is not handed to the resolver; it takes the failure path below as an unresolved
  // name.
  const int status =
      name.empty() ? EAI_NONAME : getaddrinfo(name.c_str(), nullptr, &hints, &results);
  if (status != 0) {
    const bool unknown = status == EAI_NONAME || status == EAI_AGAIN || status == EAI_FAIL
#ifdef EAI_NODATA
                         || status == EAI_NODATA
#endif
        ;
    // errno is copied before the message strings are built, since their allocation may change it.
    const int error = status == EAI_SYSTEM ? errno : status;
    throw HierarchicalException(
        net_error::kClass, unknown ? net_error::kNotResolved : net_error::kIOError,
        net_error::kAddress, error,
        "the name \"" + name + "\" cannot be resolved: " +
            (status == EAI_SYSTEM ? std::strerror(error) : gai_strerror(status)));
  }
  std::string text;
  {
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(results, freeaddrinfo);
    for (addrinfo* entry = results; entry != nullptr && text.empty(); entry = entry->ai_next) {
      ks_net::NumericAddress address;
      if (ks_net::FromSockaddr(entry->ai_addr, address)) text = ks_net::ToText(address);
    }
  }
  if (text.empty()) {
    throw HierarchicalException(net_error::kClass, net_error::kNotResolved, net_error::kAddress, 0,
                                "the name \"" + name + "\" has no IPv4 or IPv6 address");
  }
  return text;
}
