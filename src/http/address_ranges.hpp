#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvia::http {

// A set of IP addresses, written as a comma-separated list of single addresses and CIDR ranges,
// IPv4 and IPv6 alike ("10.0.0.0/8, 192.0.2.7, fd00::/8"): the peers whose forwarding headers
// are believed. An IPv4 address and its IPv4-mapped IPv6 form are the same member.
class AddressRanges {
 public:
  // Reads list; spaces around an entry do not count, and an empty or blank list is the empty
  // set. Host bits below a range's prefix are ignored ("10.1.2.3/8" is "10.0.0.0/8"). An error,
  // naming the entry, for anything else: an empty entry, a host name, a prefix out of range.
  static util::Result<AddressRanges> parse(std::string_view list);

  bool empty() const { return ranges_.empty(); }
  // Whether address, an IP address as text, lies in one of the ranges; no other text does.
  bool contains(std::string_view address) const;

 private:
  // Every address as 16 bytes of IPv6 (IPv4 mapped), and the number of leading bits that
  // count.
  using Bytes = std::array<std::uint8_t, 16>;
  struct Range {
    Bytes bytes{};
    unsigned prefix = 0;
  };
  static bool inRange(const Range& range, const Bytes& bytes);

  std::vector<Range> ranges_;
};

}  // namespace quorvia::http
