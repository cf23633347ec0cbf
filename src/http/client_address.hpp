#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvia::http {

// The one text of an IP address under which everything per client is counted (the rate limit,
// the share of the hashing queue): IPv4 in dotted decimal, IPv6 compressed in lower case, an
// IPv4-mapped IPv6 address as its IPv4 address, so that "0000:0000::0001" and "::1" are one
// client. Nothing when text is no IP address; an IPv6 zone ("fe80::1%eth0") names no client
// and is none either.
std::optional<std::string> canonicalAddress(std::string_view text);

// The address of the server's text of a peer, "ip:port" or "[ipv6]:port", without the port.
// The server writes that address in canonical text already.
std::string_view peerHost(std::string_view remoteAddr);

}  // namespace quorvia::http
