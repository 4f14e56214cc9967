// This machine's IP addresses and the resolution of a host name to one address, for the
// daemon's certificate-name check and the administrators' address list.
//
// Addresses are numeric texts in the form CSSLConnection::GetPeerAddress gives ("10.0.0.5",
// "fe80::1"; IPv4-mapped IPv6 as plain IPv4; no zone), so that texts from both compare
// equal for the same address.
//
// Threads: free functions, any thread. Failures throw HierarchicalException "NetC" with
// when 8: what 1 for a name that does not resolve, what 8 for a system failure (error:
// errno, or the resolver's code).
#pragma once

#include <string>
#include <vector>

// The addresses of every interface that is up, loopback included, IPv4 and IPv6, in the
// system's interface order, each address once.
std::vector<std::string> KsMachineIPAddresses();

// The first address the resolver gives for name (numeric texts pass through as they are
// written, normalised).
std::string KsResolveHostToAddress(const std::string& name);
