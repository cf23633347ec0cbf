#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "auth/authenticator.hpp"
#include "http/handler.hpp"

// The application as start-up wires it, with stand-ins for everything outside the process, so
// that the fuzz targets reach the real request handling without a database, a cache or a mail
// service.

namespace quorvia::api {
class api;
}  // namespace quorvia::api

namespace quorvia::fuzz {

// The moment the token checks take as now (2025-01-01T00:00:00Z), so that a seed's token stays
// valid however old the seed is.
inline constexpr std::int64_t kNowSeconds = 1735689600;
inline constexpr std::string_view kTokenSecret = "fuzz-token-secret";
inline constexpr std::string_view kTokenAudience = "quorviaapi";
inline constexpr std::string_view kTokenIssuer = "quorviaapi";
inline constexpr std::string_view kBasicUsername = "admin";
inline constexpr std::string_view kBasicPassword = "fuzz:secret";

// The authenticator of the service under kTokenSecret, with the clock fixed at kNowSeconds.
std::shared_ptr<auth::Authenticator> newAuthenticator();

// The application record with in-memory stores: user 1 (an admin, e-mail ada@example.com) and
// user 2 (a plain user) exist, post 1 (by user 2) and post 2 (by user 1) exist, the roles user,
// moderator and admin exist; writes succeed. A mailer that accepts every mail, a logger that
// writes nowhere, no user cache, no rate limit, no CPU pool (so registration, log-in and password
// reset answer 500 before any bcrypt work). Callers include "api/api.hpp" to use it.
std::unique_ptr<api::api> newApp();

// Runs handler on r to its end, in this thread, on an io_context of the fuzz targets' own.
void runHandler(const http::Handler& handler, http::Request& r, http::Response& w);

}  // namespace quorvia::fuzz
