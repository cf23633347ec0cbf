#pragma once

#include <memory>

#include "db/pool.hpp"
#include "store/storage.hpp"

namespace quorvia::store {

// Follow relations. A row (user_id, follower_id) reads: user_id follows follower_id. Holds only
// the pool.
class FollowerStore final : public FollowerStorage {
 public:
  explicit FollowerStore(std::shared_ptr<db::Pool> pool) : db_(std::move(pool)) {}

  // followerID starts following followeeID; ErrConflict when it already does.
  boost::asio::awaitable<util::Error> Follow(util::Deadline deadline, std::int64_t followeeID,
                                             std::int64_t followerID) override;
  // followerID stops following followeeID; ErrNotFound when it did not.
  boost::asio::awaitable<util::Error> Unfollow(util::Deadline deadline, std::int64_t followeeID,
                                               std::int64_t followerID) override;

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace quorvia::store
