#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "store/cache/redis_client.hpp"
#include "store/cache/storage.hpp"

namespace quorvia::store::cache {

// How long an entry lives after its last Set.
inline constexpr std::chrono::seconds kUserExpTime{86400};

// The key of a user's entry: "user-" and the id in decimal.
std::string userKey(std::int64_t userID);

// The Redis implementation of UserStorage.
class UserStore final : public UserStorage {
 public:
  explicit UserStore(std::shared_ptr<RedisClient> rdb) : rdb_(std::move(rdb)) {}

  boost::asio::awaitable<util::Error> Delete(util::Deadline deadline, std::int64_t userID) override;
  boost::asio::awaitable<util::Result<std::optional<User>>> Get(util::Deadline deadline,
                                                                std::int64_t userID) override;
  boost::asio::awaitable<util::Error> Set(util::Deadline deadline, const User& user) override;

 private:
  std::shared_ptr<RedisClient> rdb_;  // null when the cache is disabled
};

}  // namespace quorvia::store::cache
