#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "store/cache/redis_client.hpp"
#include "store/records.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace quorvia::store::cache {

// How long the caller lookup waits for the cache (each of its GET and SETEX) before it reads the
// database instead: a cache that needs longer saves nothing.
inline constexpr std::chrono::seconds kLookupTimeout{1};

// Copies of users in Redis, so that the caller lookup of a signed-in request need not read the
// database. Every operation runs one command under the caller's deadline on the request's own
// I/O thread, without blocking it.
class UserStorage {
 public:
  virtual ~UserStorage() = default;
  // Removes the entry; an absent entry is no error.
  virtual boost::asio::awaitable<util::Error> Delete(util::Deadline deadline,
                                                     std::int64_t userID) = 0;
  // The cached user, or nullopt when there is no entry or only one that an earlier version of
  // the server wrote.
  virtual boost::asio::awaitable<util::Result<std::optional<User>>> Get(util::Deadline deadline,
                                                                        std::int64_t userID) = 0;
  // Stores user (without its password) for 24 hours; a user without ID is refused.
  virtual boost::asio::awaitable<util::Error> Set(util::Deadline deadline, const User& user) = 0;
};

// The cache bundle, built once at start-up and kept beside the database stores.
struct Storage {
  std::shared_ptr<UserStorage> Users;
};

// The cache over rdb. With no client (the cache is disabled) the bundle still exists, and its
// operations fail with ErrCacheDisabled() without doing anything.
Storage NewRedisStorage(std::shared_ptr<RedisClient> rdb);

// "redis cache disabled".
const util::Error& ErrCacheDisabled();

}  // namespace quorvia::store::cache
