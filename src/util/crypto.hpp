#pragma once

#include <string>
#include <string_view>

namespace quorvia::util {

// Thin wrappers over OpenSSL. OpenSSL fails these only when memory or the system's entropy
// source is exhausted; carrying on with an empty digest, a signature that matches nothing or a
// guessable token would be a security fault, so such a failure ends the process instead.

// HMAC-SHA256 of data under key: 32 raw bytes. The key's bytes are used as they stand.
std::string hmacSha256(std::string_view key, std::string_view data);

// SHA-256 of data as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view data);

// SHA-1 of data as 40 lower-case hexadecimal characters: the name Redis gives a script. Not for
// anything that needs a secure digest.
std::string sha1Hex(std::string_view data);

// A version-4 UUID from a cryptographic random source, in canonical lower-case text
// (xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, y one of 8, 9, a, b).
std::string uuidV4();

}  // namespace quorvia::util
