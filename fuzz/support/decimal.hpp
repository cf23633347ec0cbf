#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quorvia::fuzz {

__extension__ typedef unsigned __int128 u128;

// The reference reading of a decimal integer setting or query value: an optional "+" or "-"
// and one or more digits, within the signed 64-bit range; nothing for anything else.
inline std::optional<std::int64_t> decimalInteger(std::string_view text) {
  constexpr u128 kLimit = u128{1} << 63;  // the magnitude of the minimum
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  u128 magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    magnitude = std::min<u128>(magnitude * 10 + static_cast<unsigned>(c - '0'), kLimit + 1);
  }
  if (magnitude > kLimit || (!negative && magnitude == kLimit))
    return std::nullopt;
  if (magnitude == kLimit)
    return std::numeric_limits<std::int64_t>::min();
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

}  // namespace quorvia::fuzz
