/*
 * Adds and removes rows of the followers table, turning a duplicate insert into ErrConflict and a
 * delete that matched nothing into ErrNotFound.
 */
#include "store/followers.hpp"

#include "store/errors.hpp"
#include "store/query.hpp"

namespace quorvia::store {
namespace {

using boost::asio::awaitable;

constexpr const char* kFollow = "INSERT INTO followers (user_id, follower_id) VALUES ($1, $2)";
constexpr const char* kUnfollow = "DELETE FROM followers WHERE user_id = $1 AND follower_id = $2";

}  // namespace

awaitable<util::Error> FollowerStore::Follow(util::Deadline deadline, std::int64_t followeeID,
                                             std::int64_t followerID) {
  // The arguments arrive followee first but bind follower first: followeeID 3 and followerID 7
  // store user_id 7, follower_id 3.
  db::Params params{db::integer(followerID), db::integer(followeeID)};
  const db::Reply reply = co_await runStatement(*db_, deadline, kFollow, std::move(params));
  // Tested before reply.error is returned, or a unique violation would reach the caller as the raw
  // database error.
  if (isUniqueViolation(reply))
    co_return ErrConflict();
  co_return reply.error;
}

awaitable<util::Error> FollowerStore::Unfollow(util::Deadline deadline, std::int64_t followeeID,
                                               std::int64_t followerID) {
  db::Params params{db::integer(followerID), db::integer(followeeID)};
  const db::Reply reply = co_await runStatement(*db_, deadline, kUnfollow, std::move(params));
  if (reply.error)
    co_return reply.error;
  // Deleting no row is no database error, so the affected count decides; an absent count passes as
  // success.
  const auto removed = reply.rows.affected();
  if (removed && *removed == 0)
    co_return ErrNotFound();
  co_return util::Error{};
}

}  // namespace quorvia::store
