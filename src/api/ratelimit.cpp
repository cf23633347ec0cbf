#include "api/api.hpp"
#include "http/layer.hpp"
#include "ratelimiter/counters.hpp"
#include "util/duration.hpp"

namespace quorvia::api {
namespace {

// Polled by load balancers, often and from few addresses: the limiter never counts it.
constexpr std::string_view kReadyPath = "/v1/ready";

}  // namespace

// Counts every request that reaches it under the client address the real-address layer left
// (the forwarded address, or the peer's address without its port), and refuses with 429 once the
// client has used up its window; refused requests go no further. The readiness check passes
// uncounted.
http::Handler api::RateLimiterMiddleware(http::Handler next) {
  // The settings are fixed once the routes are mounted: when off, the layer is not there at all
  // (no coroutine frame per request).
  if (!config.rateLimiter.Enabled || !rateLimiter)
    return next;
  if (!rateLimiter->answersAtOnce()) {
    // The counts live in Redis: the request waits for them on its own I/O thread.
    return [this, next = std::move(next)](http::Request& r,
                                          http::Response& w) -> boost::asio::awaitable<void> {
      if (r.path() == kReadyPath) {
        co_await next(r, w);
        co_return;
      }
      const auto decision = co_await rateLimiter->AllowAsync(r.clientAddr);
      if (!decision.allowed) {
        ratelimiter::countRefusal();
        rateLimitExceededError(w, r, util::formatDuration(decision.retryAfter));
        co_return;
      }
      co_await next(r, w);
    };
  }
  // The counts are in memory: a plain call, without a frame of its own.
  return [this, next = std::move(next)](http::Request& r,
                                        http::Response& w) -> boost::asio::awaitable<void> {
    if (r.path() == kReadyPath)
      return next(r, w);
    const auto decision = rateLimiter->Allow(r.clientAddr);
    if (!decision.allowed) {
      ratelimiter::countRefusal();
      rateLimitExceededError(w, r, util::formatDuration(decision.retryAfter));
      return http::answered();
    }
    return next(r, w);
  };
}

}  // namespace quorvia::api
