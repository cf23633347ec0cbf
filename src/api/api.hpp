#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth_payloads.hpp"
#include "api/config.hpp"
#include "api/json.hpp"
#include "api/readiness.hpp"
#include "auth/authenticator.hpp"
#include "http/handler.hpp"
#include "log/logger.hpp"
#include "mailer/client.hpp"
#include "ratelimiter/limiter.hpp"
#include "store/cache/storage.hpp"
#include "store/storage.hpp"
#include "util/error.hpp"
#include "util/place_limit.hpp"
#include "util/result.hpp"
#include "util/work_pool.hpp"

namespace quorvia::api {

struct BearerSubject;  // api/authorization.hpp

// The types of the application record's fields under names of their own: the fields `config`,
// `store` and `mailer` are named like a type (config) and like namespaces (store, mailer), and
// inside the record the field would hide the type.
using Config = config;
using Storage = store::Storage;
using CacheStorage = store::cache::Storage;
using MailClient = mailer::Client;

// The application record: filled once at start-up, before the first request, and only read
// after that, so request tasks share it without locks. Every handler, middleware, guard and
// error reply is one of its member functions.
class api {
 public:
  Config config;
  Storage store;
  CacheStorage cacheStore;
  log::Logger logger;
  std::shared_ptr<MailClient> mailer;
  std::shared_ptr<auth::Authenticator> authenticator;
  std::shared_ptr<ratelimiter::Limiter> rateLimiter;

  // --- serving (serve.cpp, mount.cpp) ---

  // Serves mux until SIGINT or SIGTERM, then shuts down gracefully; gives back the error that
  // ended serving or shutting down.
  util::Error run(http::Handler mux);

  // The request tree: the global middleware chain and the route table.
  http::Handler mount();

  // --- health (health.cpp) ---
  boost::asio::awaitable<void> healthCheckHandler(http::Request& r, http::Response& w);
  // GET /v1/ready (ready.cpp): 200 when every dependency in readiness answers within
  // kReadyTimeout, else 503 naming the first that did not. Start-up fills readiness.
  // Concurrent requests share one check, and its answer serves for kReadyReuse.
  boost::asio::awaitable<void> readyHandler(http::Request& r, http::Response& w);
  ReadinessChecks readiness;
  std::shared_ptr<SharedReadinessCheck> readinessAnswers =
      std::make_shared<SharedReadinessCheck>(kReadyReuse);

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
  // GET /v1/metrics: http::prometheusMetrics() in the text exposition format, rendered where the
  // metrics document is (prometheus.cpp).
  boost::asio::awaitable<void> prometheusHandler(http::Request& r, http::Response& w);
  http::Handler prometheusDocument;  // set by registerMetrics
  // HTTP basic authentication against auth.basic, for the metrics route (basic_auth.cpp).
  http::Middleware BasicAuthMiddleware();
  // In the global chain (mount.cpp): counts the client address and refuses with 429 past the
  // limit.
  http::Handler RateLimiterMiddleware(http::Handler next);

  // GET /v1/swagger/*: the documentation page, its files and the API description.
  http::Handler swaggerHandler();
  // Lets only requests with a valid access token pass and puts the caller into the request's
  // context (auth_middleware.cpp).
  http::Handler AuthTokenMiddleware(http::Handler next);
  // Its two steps, for a middleware that reads the caller together with what it reads itself:
  // the access token of r's "Authorization" header, then the caller read for it, checked
  // (unknown, or the token issued before the caller's tokens became valid, is 401) and put into
  // r's context. admitCaller answers 401 and gives false when the caller is refused.
  util::Result<BearerSubject> readBearer(const http::Request& r) const;
  bool admitCaller(http::Request& r, http::Response& w, const BearerSubject& bearer,
                   util::Result<store::User>&& user);
  // The user with id: from the user cache when it is enabled (a miss is read from the database
  // and then cached), else from the database. A cache that fails or does not answer within
  // store::cache::kLookupTimeout is passed by: the user is read from the database.
  boost::asio::awaitable<util::Result<store::User>> getUser(const http::Context& ctx,
                                                            std::int64_t id);
  // getUser with the cache enabled.
  boost::asio::awaitable<util::Result<store::User>> getCachedUser(const http::Context& ctx,
                                                                  std::int64_t id);
  // Warns that the cache failed, at most once a second.
  void cacheUnavailable(const util::Error& err) const;
  // The caller that AuthTokenMiddleware put into r's context, or null outside its routes.
  static const store::User* getUserFromContext(const http::Request& r);
  // The caller as getUserFromContext gives it; outside AuthTokenMiddleware's routes null, after
  // answering 401 (auth_middleware.cpp).
  const store::User* requireCaller(http::Response& w, const http::Request& r) const;
  // Role and ownership guards around one route's handler (guards.cpp).
  http::Handler checkPostOwnership(std::string role, http::Handler next);
  http::Handler protectAdminRoutes(std::string role, http::Handler next);
  http::Handler checkProfileOwnership(http::Handler next);
  // Whether user's role level reaches that of the role named roleName; the role's lookup error
  // (ErrNotFound for an unknown name) otherwise.
  boost::asio::awaitable<util::Result<bool>> checkRolePrecedence(const http::Context& ctx,
                                                                 const store::User& user,
                                                                 std::string roleName);
  // The CPU pool that runs bcrypt for registration, log-in and password reset; start-up points
  // it at its pool, which outlives serving (not owned).
  util::WorkPool* cpuPool = nullptr;
  // The peers whose forwarding headers name the client (TRUSTED_PROXIES); empty: every peer's.
  http::AddressRanges trustedProxies;
  // The mails that may be under way at once (registration and reset take a place before they
  // store anything, and hold it until their mail has ended); start-up sizes it to what the
  // mailer's pool can start soon. Null: mail is not bounded. Not owned.
  util::PlaceLimit* mailPlaces = nullptr;
  // Requested when the graceful stop begins: the waits that would hold it up (for mail) end.
  std::stop_source stopping;
  // Every pool whose work resumes requests on the I/O threads (CPU, blocking, mail): run()
  // drains them after the last request and before the I/O threads end. Not owned.
  std::vector<util::WorkPool*> workPools;
  // Registration, activation, tokens and password reset (auth.cpp).
  boost::asio::awaitable<void> registerUserHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> activateUserHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> createTokenHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> refreshTokenHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> forgotPasswordHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> resetPasswordHandler(http::Request& r, http::Response& w);
  // The signed access and refresh tokens for user.
  util::Result<AuthResponse> createTokens(const store::User& user) const;
  // Posts (posts.cpp) and comments (comments.cpp).
  boost::asio::awaitable<void> createPostHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> getPostHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> updatePostHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> deletePostHandler(http::Request& r, http::Response& w);
  // Loads the post named by the path parameter "id" into the request's context.
  http::Handler postsContextMiddleware(http::Handler next);
  // AuthTokenMiddleware of the /posts routes; for a GET of a post without the user cache it
  // reads the post together with the caller, for postsContextMiddleware.
  http::Handler postsTokenMiddleware(http::Handler next);
  // postsTokenMiddleware's joint read of the caller and the post with id, then next.
  boost::asio::awaitable<void> readCallerWithPost(http::Request& r, http::Response& w,
                                                  const http::Handler& next, std::int64_t id);
  // The post that postsContextMiddleware put into r's context, or null.
  static const store::Post* getPostFromContext(const http::Request& r);
  boost::asio::awaitable<void> createCommentHandler(http::Request& r, http::Response& w);
  // The caller's profile and the user listing (users.cpp).
  boost::asio::awaitable<void> getUserHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> updateUserHandler(http::Request& r, http::Response& w);
  boost::asio::awaitable<void> getUsersHandler(http::Request& r, http::Response& w);
  // Stores the changed user and drops its cache entry (when the cache is enabled).
  boost::asio::awaitable<util::Error> updateUser(const http::Context& ctx, store::User& user);

  // --- JSON replies (json.hpp) and error replies (errors.cpp) ---

  // Writes {"data": data} with status.
  template <class T>
  util::Error jsonResponse(http::Response& w, unsigned status, const T& data) const {
    return writeJSON(w, status, DataEnvelope<T>{&data});
  }

  // The success reply of a handler: jsonResponse, and internalServerError should writing it fail
  // (its status has gone out by then and stays the reply's).
  template <class T>
  void respond(http::Response& w, const http::Request& r, unsigned status, const T& data) const {
    if (util::Error err = jsonResponse(w, status, data))
      internalServerError(w, r, err);
  }

  // The success reply of a listing read a page at a time: the bytes jsonResponse would write
  // for the whole list ({"data": [records...]}, or the list inside a larger reply between
  // before and after), sent in chunks as the pages arrive (list_reply.hpp). A failure before
  // the first chunk gets internalServerError; one after it cuts the reply short and is logged.
  // The pages are closed on every way out.
  template <class T>
  boost::asio::awaitable<void> respondList(http::Response& w, const http::Request& r,
                                           unsigned status, store::Pages<T>& pages,
                                           std::string_view before = R"({"data":[)",
                                           std::string_view after = "]}\n") const;

  // One of the error replies below.
  using ErrorReply = void (api::*)(http::Response&, const http::Request&, const util::Error&) const;

  // The reply to a store's failure: onNotFound for ErrNotFound (notFoundError unless the route
  // answers a missing record otherwise), internalServerError for anything else.
  void answerStoreError(http::Response& w, const http::Request& r, const util::Error& err,
                        ErrorReply onNotFound = &api::notFoundError) const;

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
  // 503 "<dependency> is not ready"; err (why) goes only to the log.
  void notReadyError(http::Response& w, const http::Request& r, std::string_view dependency,
                     const util::Error& err) const;
  // 503 with "Retry-After": work the request needs was refused because its pool is busy.
  void serviceUnavailableError(http::Response& w, const http::Request& r,
                               const util::Error& err) const;
};

// The seconds after which a client refused with 503 may try again: the CPU pool's queue holds
// at most about a second of work.
inline constexpr std::string_view kBusyRetryAfter = "1";

}  // namespace quorvia::api
