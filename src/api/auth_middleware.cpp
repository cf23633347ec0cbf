#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api.hpp"
#include "api/authorization.hpp"
#include "api/token_validity.hpp"
#include "util/throttle.hpp"

namespace quorvia::api {
namespace {

// The caller of a signed-in request. Only this file can name the key, so nothing else can read
// or replace the entry.
const http::ContextKey<store::User> kUserKey{"user"};

}  // namespace

const store::User* api::getUserFromContext(const http::Request& r) {
  return r.context.get(kUserKey);
}

// The route table puts every route that reads the caller behind AuthTokenMiddleware; should a
// route ever lack it, the request is refused rather than served without a caller.
const store::User* api::requireCaller(http::Response& w, const http::Request& r) const {
  const store::User* caller = getUserFromContext(r);
  if (caller == nullptr)
    unauthorizedError(w, r, util::Error::New("user not found"));
  return caller;
}

// Not a coroutine itself: without the cache it hands over the store's read, so that a request
// carries no frame of its own for it (one holding a user twice is too large for Asio's frame
// recycling and would cost two allocations per request).
boost::asio::awaitable<util::Result<store::User>> api::getUser(const http::Context& ctx,
                                                               std::int64_t id) {
  if (!config.redisCfg.enabled)
    return store.Users->GetByID(ctx.deadline(), id);
  return getCachedUser(ctx, id);
}

boost::asio::awaitable<util::Result<store::User>> api::getCachedUser(const http::Context& ctx,
                                                                     std::int64_t id) {
  // The cache only saves the database a read: when it cannot answer within its own deadline,
  // the user is read from the database as if it were off, and a failed fill changes nothing.
  const util::Deadline cacheDeadline =
      std::min(ctx.deadline(), util::Clock::now() + store::cache::kLookupTimeout);
  util::Result<std::optional<store::User>> cached =
      co_await cacheStore.Users->Get(cacheDeadline, id);
  if (cached && cached->has_value())
    co_return std::move(**cached);

  util::Result<store::User> user = co_await store.Users->GetByID(ctx.deadline(), id);
  if (!user)
    co_return user.error();
  if (!cached) {
    cacheUnavailable(cached.error());
    co_return user;
  }
  const util::Deadline fillDeadline =
      std::min(ctx.deadline(), util::Clock::now() + store::cache::kLookupTimeout);
  if (util::Error err = co_await cacheStore.Users->Set(fillDeadline, *user))
    cacheUnavailable(err);
  co_return user;
}

void api::cacheUnavailable(const util::Error& err) const {
  static util::Throttle warnings(std::chrono::seconds(1));
  if (warnings.admit())
    logger.warn("user cache unavailable, reading the database", {{"error", err}});
}

util::Result<BearerSubject> api::readBearer(const http::Request& r) const {
  return bearerSubject(r.header("Authorization"), *authenticator,
                       &auth::Authenticator::ValidateToken, "missing Authorization header");
}

bool api::admitCaller(http::Request& r, http::Response& w, const BearerSubject& bearer,
                      util::Result<store::User>&& user) {
  if (!user) {
    unauthorizedError(w, r, user.error());
    return false;
  }
  if (issuedBeforeValidFrom(bearer.token.claims, *user, config.auth.token.refreshExp)) {
    unauthorizedError(w, r, ErrTokenBeforeReset());
    return false;
  }
  r.context.set(kUserKey, std::move(*user));
  return true;
}

http::Handler api::AuthTokenMiddleware(http::Handler next) {
  return [this, next = std::move(next)](http::Request& r,
                                        http::Response& w) -> boost::asio::awaitable<void> {
    const util::Result<BearerSubject> bearer = readBearer(r);
    if (!bearer) {
      unauthorizedError(w, r, bearer.error());
      co_return;
    }
    util::Result<store::User> user = co_await getUser(r.context, bearer->userID);
    if (!admitCaller(r, w, *bearer, std::move(user)))
      co_return;
    co_await next(r, w);
  };
}

}  // namespace quorvia::api
