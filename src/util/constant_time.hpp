#pragma once

#include <string_view>

namespace quorvia::util {

// Whether given and secret hold the same bytes, for comparing secrets (credentials,
// signatures). The bytes are compared with CRYPTO_memcmp over given's length, against secret
// when the lengths agree and against given itself when they do not, so the time taken depends
// on given's length alone: neither on where the texts differ nor on the secret's length. Pass
// what the client sent as given.
bool constantTimeEqual(std::string_view given, std::string_view secret) noexcept;

}  // namespace quorvia::util
