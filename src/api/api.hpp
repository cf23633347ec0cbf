#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/auth_payloads.hpp"
#include "api/config.hpp"
#include "api/json.hpp"
#include "auth/authenticator.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "mailer/client.hpp"
#include "ratelimiter/limiter.hpp"
#include "store/cache/storage.hpp"
#include "store/storage.hpp"
#include "util/error.hpp"
#include "util/result.hpp"
#include "util/work_pool.hpp"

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
  ::quorvia::store::Storage store;
  // [field: cacheStore]
  ::quorvia::store::cache::Storage cacheStore;
  log::Logger logger;
  // [field: mailer]
  // Fully qualified: the field's name is also the namespace's.
  std::shared_ptr<::quorvia::mailer::Client> mailer;
  // [field: authenticator]
  std::shared_ptr<auth::Authenticator> authenticator;
  // [field: rateLimiter]
  std::shared_ptr<ratelimiter::Limiter> rateLimiter;

  // --- serving (serve.cpp, mount.cpp) ---

  // Serves mux until SIGINT or SIGTERM, then shuts down gracefully; gives back the error that
  // ended serving or shutting down.
  util::Error run(http::Handler mux);
  // The server that run() made. It lives on after run() until the application record ends:
  // a work pool's thread that has posted a request's completion to one of its I/O contexts may
  // still hold that context a while (long, when it is preempted at low priority), so start-up
  // ends its pools before the server goes.
  std::unique_ptr<http::Server> httpServer;

  // The request tree: the global middleware chain and the route table.
  http::Handler mount();

  // --- health (health.cpp) ---
  boost::asio::awaitable<void> healthCheckHandler(http::Request& r, http::Response& w);

  // [members: middleware and metrics]
  // GET /v1/debug/vars: the metrics document (metrics.cpp).
  boost::asio::awaitable<void> metricsHandler(http::Request& r, http::Response& w);
  // Publishes the members that start-up registers: "version", "threads" (the process's thread
  // count), "redis" (the text redisInfo gives; a fixed text without it) and, as "database",
  // what databaseStats gives (the pool's statistics as a JSON object text). The document is
  // rendered on renderOn when given, as producers may wait. Start-up calls it before mount();
  // when it has not, mount() does, with a placeholder for "database".
  void registerMetrics(std::function<std::string()> databaseStats,
                       std::function<std::string()> redisInfo = {},
                       util::WorkPool* renderOn = nullptr);
  http::Handler metricsDocument;  // set by registerMetrics
  // HTTP basic authentication against auth.basic, for the metrics route (basic_auth.cpp).
  http::Middleware BasicAuthMiddleware();
  // [members: rate limit]
  // Layer 6 of the global chain: counts the client address and refuses with 429 past the limit.
  http::Handler RateLimiterMiddleware(http::Handler next);

  // [members: documentation]
  // GET /v1/swagger/*: the documentation page, its files and the API description.
  http::Handler swaggerHandler();
  // [members: authentication]
  // Lets only requests with a valid access token pass and puts the caller into the request's
  // context (auth_middleware.cpp).
  http::Handler AuthTokenMiddleware(http::Handler next);
  // The user with id: from the user cache when it is enabled (a miss is read from the database
  // and then cached), else from the database. A cache failure fails the lookup.
  boost::asio::awaitable<util::Result<::quorvia::store::User>> getUser(const http::Context& ctx,
                                                                       std::int64_t id);
  // The caller that AuthTokenMiddleware put into r's context, or null outside its routes.
  static const ::quorvia::store::User* getUserFromContext(const http::Request& r);
  // [members: guards]
  // Role and ownership guards around one route's handler (guards.cpp).
  http::Handler checkPostOwnership(std::string role, http::Handler next);
  http::Handler protectAdminRoutes(std::string role, http::Handler next);
  http::Handler checkProfileOwnership(http::Handler next);
  // Whether user's role level reaches that of the role named roleName; the role's lookup error
  // (ErrNotFound for an unknown name) otherwise.
  boost::asio::awaitable<util::Result<bool>> checkRolePrecedence(const http::Context& ctx,
                                                                 const ::quorvia::store::User& user,
                                                                 std::string roleName);
  // [members: accounts]
  // The CPU pool that runs bcrypt for registration and log-in; start-up points it at its pool,
  // which outlives serving (not owned).
  util::WorkPool* cpuPool = nullptr;
  // Registration, activation, tokens and password reset (auth.cpp).
  boost::asio::awaitable<void> registerUserHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> activateUserHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> createTokenHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> refreshTokenHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> forgotPasswordHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> resetPasswordHandler(http::Request& r, http::Response& w);
  // The signed access and refresh tokens for user.
  util::Result<AuthResponse> createTokens(const ::quorvia::store::User& user) const;
  // [members: posts and comments]
  // Posts (posts.cpp) and comments (comments.cpp).
  boost::asio::awaitable<void> createPostHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> getPostHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> updatePostHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> deletePostHandler(http::Request& r, http::Response& w);
  // Loads the post named by the path parameter "id" into the request's context.
  http::Handler postsContextMiddleware(http::Handler next);
  // The post that postsContextMiddleware put into r's context, or null.
  static const ::quorvia::store::Post* getPostFromContext(const http::Request& r);
  boost::asio::awaitable<void> createCommentHandler(http::Request& r, http::Response& w);
  // [members: users]
  // The caller's profile and the user listing (users.cpp).
  boost::asio::awaitable<void> getUserHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> updateUserHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> getUsersHandler(http::Request& r, http::Response& w);
  // Stores the changed user and drops its cache entry (when the cache is enabled).
  boost::asio::awaitable<util::Error> updateUser(const http::Context& ctx,
                                                 ::quorvia::store::User& user);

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
