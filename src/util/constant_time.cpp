#include "util/constant_time.hpp"

#include <openssl/crypto.h>

#include "util/crypto.hpp"

namespace quorvia::util {

bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
  const auto digestA = sha256(a);
  const auto digestB = sha256(b);
  // Equal digests of texts of different lengths would be a SHA-256 collision; the length test
  // rules even that out, and joined with & rather than && it adds no branch.
  const int sameDigest = CRYPTO_memcmp(digestA.data(), digestB.data(), kSha256Size) == 0 ? 1 : 0;
  const int sameLength = a.size() == b.size() ? 1 : 0;
  return (sameDigest & sameLength) != 0;
}

}  // namespace quorvia::util
