#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/list_reply.hpp"
#include "api/user_payloads.hpp"

namespace quorvia::api {

// The caller's own profile, read afresh (through the cache when it is on).
boost::asio::awaitable<void> api::getUserHandler(http::Request& r, http::Response& w) {
  const store::User* caller = requireCaller(w, r);
  if (caller == nullptr)
    co_return;
  const util::Result<store::User> user = co_await getUser(r.context, caller->ID);
  if (!user)
    co_return answerStoreError(w, r, user.error());
  respond(w, r, 200, *user);
}

// Changes the caller's record as authentication read it; the reply shows that record with the
// present keys applied ("updated_at" as it was read).
boost::asio::awaitable<void> api::updateUserHandler(http::Request& r, http::Response& w) {
  const store::User* caller = requireCaller(w, r);
  if (caller == nullptr)
    co_return;
  updateUserPayload payload;
  if (util::Error err = readValidJSON(w, r, payload))
    co_return badRequestError(w, r, err);

  store::User user = *caller;
  if (payload.Email)
    user.Email = std::move(*payload.Email);
  if (payload.FirstName)
    user.FirstName = std::move(*payload.FirstName);
  if (payload.LastName)
    user.LastName = std::move(*payload.LastName);
  if (payload.Username)
    user.Username = std::move(*payload.Username);
  if (util::Error err = co_await updateUser(r.context, user))
    co_return internalServerError(w, r, err);
  respond(w, r, 200, user);
}

// The next lookup of the user then reads the database again and refills the cache.
boost::asio::awaitable<util::Error> api::updateUser(const http::Context& ctx, store::User& user) {
  if (util::Error err = co_await store.Users->Update(ctx.deadline(), user))
    co_return err;
  if (config.redisCfg.enabled) {
    // A stale entry only lives until it expires, so a failed removal does not fail the update.
    co_await cacheStore.Users->Delete(ctx.deadline(), user.ID);
  }
  co_return util::Error();
}

// Active users, newest account first; which of them a caller sees depends on the caller's level.
boost::asio::awaitable<void> api::getUsersHandler(http::Request& r, http::Response& w) {
  const store::User* caller = requireCaller(w, r);
  if (caller == nullptr)
    co_return;
  // Read and sent a page at a time, so that memory does not grow with the number of users.
  util::Result<store::Pages<store::User>> users =
      co_await store.Users->GetAllPages(r.context.deadline(), caller->ID, caller->Role.Level);
  if (!users)
    co_return internalServerError(w, r, users.error());
  co_await respondList(w, r, 200, *users);
}

}  // namespace quorvia::api
