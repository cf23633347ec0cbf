#pragma once

#include <string_view>

namespace quorvia::util {

// Whether a and b hold the same bytes, for comparing secrets (credentials, signatures). Both are
// hashed to SHA-256 and the digests compared with CRYPTO_memcmp, so the time taken depends on
// neither where the texts differ nor whether their lengths do: a guess tells nothing about the
// secret's length, only about its own.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace quorvia::util
