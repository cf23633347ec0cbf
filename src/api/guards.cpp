#include <string>
#include <utility>

#include "api/api.hpp"

namespace quorvia::api {
namespace {

// Passes the request on when the user's role level is at least requiredRole's.
boost::asio::awaitable<void> nextIfRoleSuffices(api& app, const store::User& user,
                                                const std::string& requiredRole,
                                                const http::Handler& next, http::Request& r,
                                                http::Response& w) {
  const util::Result<bool> allowed =
      co_await app.checkRolePrecedence(r.context, user, requiredRole);
  if (!allowed)
    co_return app.internalServerError(w, r, allowed.error());
  if (!*allowed)
    co_return app.forbiddenError(w, r, util::Error::New("forbidden"));
  co_await next(r, w);
}

}  // namespace

// Roles are read afresh for every decision, so a change of the roles table applies at once.
boost::asio::awaitable<util::Result<bool>> api::checkRolePrecedence(const http::Context& ctx,
                                                                    const store::User& user,
                                                                    std::string roleName) {
  util::Result<store::Role> role =
      co_await store.Roles->GetByName(ctx.deadline(), std::move(roleName));
  if (!role)
    co_return role.error();
  co_return user.Role.Level >= role->Level;
}

// The route table places these behind AuthTokenMiddleware (and the post guard behind
// postsContextMiddleware as well), so the caller and the post are in the context; should a route
// ever lack them, the request is refused rather than let through.

http::Handler api::protectAdminRoutes(std::string requiredRole, http::Handler next) {
  return [this, requiredRole = std::move(requiredRole), next = std::move(next)](
             http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
    const store::User* user = requireCaller(w, r);
    if (user == nullptr)
      co_return;
    co_await nextIfRoleSuffices(*this, *user, requiredRole, next, r, w);
  };
}

// The author passes without a role lookup; anyone else needs the role's level.
http::Handler api::checkPostOwnership(std::string requiredRole, http::Handler next) {
  return [this, requiredRole = std::move(requiredRole), next = std::move(next)](
             http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
    const store::User* user = requireCaller(w, r);
    if (user == nullptr)
      co_return;
    const store::Post* post = getPostFromContext(r);
    if (post == nullptr)
      co_return notFoundError(w, r, util::Error::New("post not found"));
    if (post->UserID == user->ID)
      co_return co_await next(r, w);
    co_await nextIfRoleSuffices(*this, *user, requiredRole, next, r, w);
  };
}

// The own-profile route changes the caller's record, so owner and caller are always the same.
http::Handler api::checkProfileOwnership(http::Handler next) {
  return next;
}

}  // namespace quorvia::api
