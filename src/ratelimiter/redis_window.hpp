#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "ratelimiter/limiter.hpp"
#include "store/cache/redis_client.hpp"
#include "util/throttle.hpp"

namespace quorvia::ratelimiter {

// The fixed window of FixedWindowLimiter kept in Redis, so that every instance of the service
// that uses the same Redis counts a client against one limit. Each request is one atomic step
// on the server, a script that adds 1 to the client's counter, starts its expiry at the first
// request of a window and answers the count and the time left. The window thus starts at the
// client's first request and lasts window; the count goes on during a refusal but the window
// is not extended, and the refusal tells the client to retry after the full window. A limit of
// 0 or less still admits the first request of each window.
//
// When Redis cannot be asked (down, refusing, too slow), the request passes: the failure is
// counted (storeFailureCount) and a warning says so, at most once per second.
class RedisWindowLimiter final : public Limiter {
 public:
  RedisWindowLimiter(std::int64_t limit, std::chrono::nanoseconds window,
                     std::shared_ptr<store::cache::RedisClient> rdb, log::Logger logger);

  // Runs the step on an I/O context of its own, blocking the caller (and opening a connection
  // for the call): for callers off the I/O threads only.
  Decision Allow(std::string_view ip) override;
  bool answersAtOnce() const override { return false; }
  boost::asio::awaitable<Decision> AllowAsync(std::string_view ip) override;

  // The key of a client's counter.
  static std::string keyOf(std::string_view ip);

 private:
  // The script's reply for the counter at key, loading the script when Redis lacks it.
  boost::asio::awaitable<util::Result<store::cache::RedisReply>> step(const std::string& key);
  Decision decide(const util::Result<store::cache::RedisReply>& reply);
  void storeFailed(const util::Error& err);

  const std::int64_t limit_;
  const std::chrono::nanoseconds window_;
  const std::string windowMs_;  // the window as PEXPIRE takes it
  std::shared_ptr<store::cache::RedisClient> rdb_;
  log::Logger logger_;
  util::Throttle warnings_{std::chrono::seconds(1)};  // one warning a second at most
};

// The script the limiter runs, and its SHA-1 (the name EVALSHA takes).
std::string_view windowScript();
const std::string& windowScriptSha();

std::shared_ptr<RedisWindowLimiter> NewRedisWindowLimiter(
    std::int64_t limit, std::chrono::nanoseconds window,
    std::shared_ptr<store::cache::RedisClient> rdb, log::Logger logger);

}  // namespace quorvia::ratelimiter
