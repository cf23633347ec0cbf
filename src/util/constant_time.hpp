#pragma once

#include <cstddef>
#include <string_view>

namespace quorvia::util {

// Whether a and b hold the same bytes, in a time that depends only on their lengths and not on
// where they differ, for comparing secrets (credentials, signatures). Texts of different
// lengths are unequal at once: only the length can be learnt from the timing.
inline bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

}  // namespace quorvia::util
