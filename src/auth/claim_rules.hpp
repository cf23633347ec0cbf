#pragma once

#include <cstdint>
#include <string_view>

#include "auth/authenticator.hpp"
#include "util/error.hpp"

namespace quorvia::auth {

// What the claims of a token are checked against.
struct ClaimRules {
  std::int64_t now = 0;  // current time, whole seconds since the Unix epoch
  // The audience and issuer the token must name; an empty text switches that rule off.
  std::string_view audience;
  std::string_view issuer;
};

// Checks "exp" (required), "nbf" (optional), "aud" and "iss" with no leeway. Every failing rule
// is reported, together in one error; an empty Error when all pass.
util::Error checkClaims(const Claims& claims, const ClaimRules& rules);

}  // namespace quorvia::auth
