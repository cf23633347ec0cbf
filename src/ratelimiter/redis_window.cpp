#include "ratelimiter/redis_window.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "ratelimiter/counters.hpp"
#include "util/crypto.hpp"

namespace quorvia::ratelimiter {
namespace {

using store::cache::RedisReply;
using namespace std::chrono_literals;

// KEYS[1]: the client's counter; ARGV[1]: the window in milliseconds. A counter found without
// expiry (which only a hand-made key can be) gets one, so no client is refused for ever.
constexpr std::string_view kScript = R"lua(local count = redis.call('INCR', KEYS[1])
local left = redis.call('PTTL', KEYS[1])
if count == 1 or left < 0 then
  redis.call('PEXPIRE', KEYS[1], ARGV[1])
  left = tonumber(ARGV[1])
end
return {count, left}
)lua";

// PEXPIRE counts in whole milliseconds: a window is rounded up to the next one.
std::string windowMilliseconds(std::chrono::nanoseconds window) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(window).count();
  return std::to_string(ms < 1 ? 1 : ms);
}

}  // namespace

std::string_view windowScript() {
  return kScript;
}

const std::string& windowScriptSha() {
  static const std::string sha = util::sha1Hex(kScript);
  return sha;
}

RedisWindowLimiter::RedisWindowLimiter(std::int64_t limit, std::chrono::nanoseconds window,
                                       std::shared_ptr<store::cache::RedisClient> rdb,
                                       log::Logger logger)
    : limit_(limit),
      window_(window),
      windowMs_(windowMilliseconds(window)),
      rdb_(std::move(rdb)),
      logger_(std::move(logger)) {}

std::string RedisWindowLimiter::keyOf(std::string_view ip) {
  std::string key = "rate-limit-";
  key += ip;
  return key;
}

Decision RedisWindowLimiter::Allow(std::string_view ip) {
  boost::asio::io_context io;
  std::optional<Decision> decision;
  boost::asio::co_spawn(io, AllowAsync(ip),
                        [&](const std::exception_ptr&, Decision d) { decision = d; });
  io.run();
  return decision.value_or(Decision{true, {}});
}

boost::asio::awaitable<Decision> RedisWindowLimiter::AllowAsync(std::string_view ip) {
  // A window of no length is over at once: every request opens a new one.
  if (window_ <= std::chrono::nanoseconds::zero())
    co_return Decision{true, {}};
  const std::string key = keyOf(ip);
  const util::Result<RedisReply> reply = co_await step(key);
  co_return decide(reply);
}

boost::asio::awaitable<util::Result<RedisReply>> RedisWindowLimiter::step(const std::string& key) {
  // No request deadline runs yet: the client's command limit bounds the whole step, dialling
  // included, so a silent server holds a request no longer than that before it is let through.
  const util::Deadline deadline = util::Clock::now() + rdb_->options().commandTimeout;
  const std::string_view evalsha[] = {"EVALSHA", windowScriptSha(), "1", key, windowMs_};
  util::Result<RedisReply> reply = co_await rdb_->run(evalsha, deadline);
  if (reply || !reply.error().text().starts_with("NOSCRIPT"))
    co_return reply;
  // The server does not hold the script (its first use there, a restart, SCRIPT FLUSH).
  const std::string_view load[] = {"SCRIPT", "LOAD", kScript};
  const util::Result<RedisReply> loaded = co_await rdb_->run(load, deadline);
  if (!loaded)
    co_return loaded.error();
  co_return co_await rdb_->run(evalsha, deadline);
}

Decision RedisWindowLimiter::decide(const util::Result<RedisReply>& reply) {
  if (!reply) {
    storeFailed(reply.error());
    return {true, {}};
  }
  if (reply->kind != RedisReply::Kind::array || reply->elements.size() != 2 ||
      reply->elements[0].kind != RedisReply::Kind::integer) {
    storeFailed(util::Error::New("redis: unexpected reply to the rate limiter's script"));
    return {true, {}};
  }
  const long long count = reply->elements[0].integer;
  if (count == 1 || count <= limit_)
    return {true, {}};
  return {false, window_};
}

void RedisWindowLimiter::storeFailed(const util::Error& err) {
  countStoreFailure();
  if (!warnings_.admit())
    return;  // another request of the same second wrote it
  logger_.warn("rate limiter store unavailable, request let through", {{"error", err}});
}

std::shared_ptr<RedisWindowLimiter> NewRedisWindowLimiter(
    std::int64_t limit, std::chrono::nanoseconds window,
    std::shared_ptr<store::cache::RedisClient> rdb, log::Logger logger) {
  return std::make_shared<RedisWindowLimiter>(limit, window, std::move(rdb), std::move(logger));
}

}  // namespace quorvia::ratelimiter
