#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvia::util {

// Thin wrappers over OpenSSL. The digests fail only when memory is exhausted; carrying on with
// an empty digest or a signature that matches nothing would be a security fault, so such a
// failure ends the process. The random source may fail for a while (its entropy source or a
// reseed), which only the request that wanted the random bytes needs to hear of: uuidV4 gives
// that failure back instead.

inline constexpr std::size_t kSha256Size = 32;

// HMAC-SHA256 of data under key: 32 raw bytes. The key's bytes are used as they stand.
std::string hmacSha256(std::string_view key, std::string_view data);

// SHA-256 of data: 32 raw bytes.
std::array<unsigned char, kSha256Size> sha256(std::string_view data);

// SHA-256 of data as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view data);

// SHA-1 of data as 40 lower-case hexadecimal characters: the name Redis gives a script. Not for
// anything that needs a secure digest.
std::string sha1Hex(std::string_view data);

// A version-4 UUID from a cryptographic random source, in canonical lower-case text
// (xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, y one of 8, 9, a, b), or the random source's failure.
Result<std::string> uuidV4();

}  // namespace quorvia::util
