#include <chrono>

#include "api/api.hpp"
#include "api/loggable_target.hpp"
#include "http/middleware/access_log.hpp"
#include "http/middleware/cors.hpp"
#include "http/middleware/real_ip.hpp"
#include "http/middleware/recoverer.hpp"
#include "http/middleware/request_id.hpp"
#include "http/middleware/timeout.hpp"
#include "http/request_metrics.hpp"
#include "http/router.hpp"

namespace quorvia::api {
namespace {

namespace mw = http::middleware;

// How long a request may take before its reply becomes 504.
constexpr std::chrono::seconds kRequestTimeout{60};

// Browsers on any http or https origin may call the API, without credentials.
mw::CorsOptions corsOptions() {
  return {
      .allowedOrigins = {"https://*", "http://*"},
      .allowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"},
      .allowedHeaders = {"Accept", "Authorization", "Content-Type", "X-CSRF-Token"},
      .exposedHeaders = {"Link"},
      .maxAgeSeconds = 300,
  };
}

using MemberHandler = boost::asio::awaitable<void> (api::*)(http::Request&, http::Response&);

}  // namespace

// The whole request tree: the global layers, then the routes under /v1 with the middleware of
// their groups and the guards of single routes.
http::Handler api::mount() {
  // The metrics routes answer through the documents that registerMetrics sets: set here, before
  // serving, when start-up has not.
  if (!metricsDocument || !prometheusDocument)
    registerMetrics({});

  const auto handler = [this](MemberHandler member) -> http::Handler {
    return [this, member](http::Request& r, http::Response& w) { return (this->*member)(r, w); };
  };
  const auto authToken = [this](http::Handler next) {
    return AuthTokenMiddleware(std::move(next));
  };

  // The global middleware chain, outermost first; this is its one list. A request passes the
  // layers in this order and its reply passes back through them in reverse: the access log and
  // the request counters see every reply, those of a fault, a preflight and a rate-limit
  // refusal included, and the deadline starts only once a request has been admitted.
  http::Router root;
  root.use(mw::RequestID());
  root.use(mw::RealIP(trustedProxies));
  root.use(mw::AccessLog({.loggableTarget = loggableTarget}));
  root.use(http::CountRequests());
  root.use(mw::Recoverer());
  root.use(mw::Cors(corsOptions()));
  root.use([this](http::Handler next) { return RateLimiterMiddleware(std::move(next)); });
  root.use(mw::Timeout(kRequestTimeout));

  root.route("/v1", [&](http::Router& v1) {
    v1.get("/health", handler(&api::healthCheckHandler));
    v1.get("/ready", handler(&api::readyHandler));
    v1.get("/debug/vars", BasicAuthMiddleware()(handler(&api::metricsHandler)));
    v1.get("/metrics", BasicAuthMiddleware()(handler(&api::prometheusHandler)));
    // The documentation page, its files and the API description; the handler reads the part
    // after "/swagger/" from the path parameter "*".
    v1.get("/swagger/*", swaggerHandler());

    v1.route("/posts", [&](http::Router& posts) {
      posts.use([this](http::Handler next) { return postsTokenMiddleware(std::move(next)); });
      posts.post("/", handler(&api::createPostHandler));
      posts.route("/{id}", [&](http::Router& post) {
        post.use([this](http::Handler next) { return postsContextMiddleware(std::move(next)); });
        post.get("/", handler(&api::getPostHandler));
        post.patch("/", checkPostOwnership("moderator", handler(&api::updatePostHandler)));
        post.del("/", checkPostOwnership("admin", handler(&api::deletePostHandler)));
        post.post("/comments", handler(&api::createCommentHandler));
      });
    });

    v1.route("/users", [&](http::Router& users) {
      users.put("/activate/{token}", handler(&api::activateUserHandler));
      users.put("/reset-password/{token}", handler(&api::resetPasswordHandler));
      users.route("/me", [&](http::Router& me) {
        me.use(authToken);
        me.get("/", handler(&api::getUserHandler));
        me.patch("/", checkProfileOwnership(handler(&api::updateUserHandler)));
      });
    });

    v1.route("/authentication", [&](http::Router& authentication) {
      authentication.post("/register", handler(&api::registerUserHandler));
      authentication.post("/token", handler(&api::createTokenHandler));
      authentication.post("/forgot-password", handler(&api::forgotPasswordHandler));
      authentication.post("/refresh", handler(&api::refreshTokenHandler));
    });

    v1.route("/admin", [&](http::Router& admin) {
      admin.use(authToken);
      admin.route("/users", [&](http::Router& users) {
        users.get("/", protectAdminRoutes("moderator", handler(&api::getUsersHandler)));
        // Holds no route: everything below /v1/admin/users/{id} is not found, after the token
        // check.
        users.group("/{id}");
      });
    });
  });

  return root.handler();
}

}  // namespace quorvia::api
