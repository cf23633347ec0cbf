#include "util/constant_time.hpp"

#include <openssl/crypto.h>

namespace quorvia::util {

bool constantTimeEqual(std::string_view given, std::string_view secret) noexcept {
  const bool sameLength = given.size() == secret.size();
  // A compare of the same length either way; with other lengths it cannot succeed.
  const char* against = sameLength ? secret.data() : given.data();
  const bool sameBytes = CRYPTO_memcmp(given.data(), against, given.size()) == 0;
  return sameLength & sameBytes;
}

}  // namespace quorvia::util
