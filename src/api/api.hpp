#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "api/config.hpp"
#include "api/json.hpp"
#include "http/handler.hpp"
#include "log/logger.hpp"
#include "ratelimiter/limiter.hpp"
#include "util/error.hpp"

namespace quorvia::api {

// The application record: filled once at start-up, before the first request, and only read
// after that, so request tasks share it without locks. Every handler, middleware, guard and
// error reply is one of its member functions.
//
// Its fields, in order: config, store, cacheStore, logger, mailer, authenticator, rateLimiter.
// Each area adds its field and its members at the marked place.
class api {
 public:
  ::quorvia::api::config config;
  // [field: store]
  // [field: cacheStore]
  log::Logger logger;
  // [field: mailer]
  // [field: authenticator]
  // [field: rateLimiter]
  std::shared_ptr<ratelimiter::Limiter> rateLimiter;

  // --- serving (serve.cpp, mount.cpp) ---

  // Serves mux until SIGINT or SIGTERM, then shuts down gracefully; gives back the error that
  // ended serving or shutting down.
  util::Error run(http::Handler mux);

  // The request tree: the global middleware chain and the route table.
  http::Handler mount();

  // --- health (health.cpp) ---
  boost::asio::awaitable<void> healthCheckHandler(http::Request& r, http::Response& w);

  // [members: middleware and metrics]
  // [members: rate limit]
  // Layer 6 of the global chain: counts the client address and refuses with 429 past the limit.
  http::Handler RateLimiterMiddleware(http::Handler next);

  // [members: documentation]
  // GET /v1/swagger/*: the documentation page, its files and the API description.
  http::Handler swaggerHandler();
  // [members: authentication]
  // [members: guards]
  // [members: accounts]
  // [members: posts and comments]
  // [members: users]

  // --- JSON replies (json.hpp) and error replies (errors.cpp) ---

  // Writes {"data": data} with status.
  template <class T>
  util::Error jsonResponse(http::Response& w, unsigned status, const T& data) const {
    return writeJSON(w, status, dataEnvelope<T>{&data});
  }

  // Each writes its log line, then its reply.
  void internalServerError(http::Response& w, const http::Request& r, const util::Error& err) const;
  void badRequestError(http::Response& w, const http::Request& r, const util::Error& err) const;
  void notFoundError(http::Response& w, const http::Request& r, const util::Error& err) const;
  void conflictError(http::Response& w, const http::Request& r, const util::Error& err) const;
  void unauthorizedError(http::Response& w, const http::Request& r, const util::Error& err) const;
  void unauthorizedBasicError(http::Response& w, const http::Request& r,
                              const util::Error& err) const;
  void forbiddenError(http::Response& w, const http::Request& r, const util::Error& err) const;
  void rateLimitExceededError(http::Response& w, const http::Request& r,
                              std::string_view retryAfter) const;
};

}  // namespace quorvia::api
