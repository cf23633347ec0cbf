/*
 * Parses an address in one pass, cutting at the last colon, checking the host's brackets and then
 * the port, and returns at the first fault an error that quotes the whole address.
 */
#include "store/cache/address.hpp"

#include <charconv>

namespace quorvia::store::cache {
namespace {

util::Error addressError(std::string_view addr, std::string_view why) {
  return util::Error::New("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

util::Result<HostPort> splitHostPort(std::string_view addr) {
  // Searching from the end keeps an IPv6 host whole: "[::1]:6379" gives "[::1]" and "6379".
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return addressError(addr, "missing port in address");

  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']'))
      return addressError(addr, "missing ']' in address");
    // Holds at least the two brackets here, so the length cannot wrap below zero.
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    // An unbracketed "::1:6379" leaves "::1" as host and is refused.
    return addressError(addr, host.find(':') != std::string_view::npos
                                  ? "too many colons in address"
                                  : "unexpected bracket");
  }

  int number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit, so "6379x" is caught by end, "-1" by the range.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return addressError(addr, "invalid port");
  }
  // An empty host means this machine, as for any other network address.
  return HostPort{host.empty() ? std::string("localhost") : std::string(host), number};
}

}  // namespace quorvia::store::cache
