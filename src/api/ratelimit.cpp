#include "api/api.hpp"

namespace quorvia::api {

// Placeholder until the limiter exists: every request passes.
http::Handler api::RateLimiterMiddleware(http::Handler next) {
  return next;
}

}  // namespace quorvia::api
