#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "auth/authenticator.hpp"
#include "util/result.hpp"

// Reading the "Authorization" header and the tokens it carries.

namespace quorvia::api {

// An "Authorization" value split at its one space.
struct AuthorizationParts {
  std::string_view scheme;
  std::string_view credential;
};

// Exactly two parts when split at every single space, or nothing.
std::optional<AuthorizationParts> splitAuthorization(std::string_view value);

// The token of "Bearer <token>", or nothing.
std::optional<std::string_view> bearerToken(std::string_view value);

// The user id in a validated token's claim "sub". Numbers of the claims are doubles: the value
// is written without fractional digits and read back as a signed 64-bit integer, so a fraction
// rounds and a value beyond the integer range is refused. Nothing when "sub" is missing or is
// not a number.
std::optional<std::int64_t> subjectID(const auth::Claims& claims);

// A checked bearer token and the user id its "sub" names.
struct BearerSubject {
  auth::Token token;
  std::int64_t userID = 0;
};

// How a route checks its token: ValidateToken or ValidateRefreshToken.
using TokenCheck = util::Result<auth::Token> (auth::Authenticator::*)(std::string_view) const;

// The token of the "Authorization" value header, checked by check, with its subject's id. The
// errors are for the route's 401 line: missingText for an empty value, "invalid Authorization
// header" for one that is no bearer token, check's own error, and "invalid token" when "sub"
// names no id.
util::Result<BearerSubject> bearerSubject(std::string_view header,
                                          const auth::Authenticator& authenticator,
                                          TokenCheck check, std::string_view missingText);

}  // namespace quorvia::api
