#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "auth/authenticator.hpp"
#include "store/records.hpp"
#include "util/error.hpp"

// The rule that a password reset ends the tokens issued before it. A reset makes the user's
// tokens valid only from the first whole second after it (User::TokensValidFrom); a token tells
// the second it was issued in, and one of an earlier second is refused. So a token issued before
// the reset is always refused, even in the reset's own second. A token issued in that same
// second after the reset would be refused as well, so the issuer waits for the next second
// before it signs (at most about a second, and only right after a reset): no token is ever
// signed with a second it is not valid in.

namespace quorvia::api {

// "token issued before the password was reset".
const util::Error& ErrTokenBeforeReset();

// The second (Unix time) in which the token of these claims was issued: its "iat"; for a refresh
// token, which carries none, its "exp" less the refresh lifetime it was signed with. Nothing when
// neither is a number.
std::optional<std::int64_t> issuedAt(const auth::Claims& claims,
                                     std::chrono::nanoseconds refreshLifetime);

// Whether the token of these claims was issued before user's tokens became valid. A token whose
// time of issue cannot be told is refused once the user has reset a password.
bool issuedBeforeValidFrom(const auth::Claims& claims, const store::User& user,
                           std::chrono::nanoseconds refreshLifetime);

// Waits until the current second is one in which user's tokens are valid, on the caller's
// executor; at most kMaxIssueWait (a clock that differs from the resetting instance's by more
// is not waited for).
boost::asio::awaitable<void> awaitTokensValid(const store::User& user);

inline constexpr std::chrono::seconds kMaxIssueWait{2};

}  // namespace quorvia::api
