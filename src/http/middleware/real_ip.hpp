#pragma once

#include <optional>
#include <string>

#include "http/address_ranges.hpp"
#include "http/layer.hpp"

namespace quorvia::http::middleware {

// The client's address that a proxy in front reports: the first non-empty one of the headers
// "True-Client-IP", "X-Real-IP" and "X-Forwarded-For" (of which only the part before the first
// comma counts), when that value is an IPv4 or IPv6 address exactly as written; nothing
// otherwise, also when the first present value is no address (later headers are not tried).
std::optional<std::string> realIP(const Request& r);

// Replaces the request's remote address by realIP() when there is one; otherwise the
// connection's "address:port" stays. Sets the request's client address to the same address
// without a port, in canonical text. With trustedProxies given, forwarding headers count only
// on connections from a peer among them; any other peer is its own client.
Step RealIP(AddressRanges trustedProxies = {});

}  // namespace quorvia::http::middleware
