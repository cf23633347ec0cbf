#include "api/api.hpp"

namespace quorvia::api {

// Placeholder until tokens can be validated: every request is refused, so the routes of
// signed-in users stay closed.
http::Handler api::AuthTokenMiddleware(http::Handler) {
  return [this](http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
    unauthorizedError(w, r, util::Error::New("token authentication not implemented"));
    co_return;
  };
}

}  // namespace quorvia::api
