#include "api/api.hpp"

// Placeholders until the handlers are built: each answers 501.

namespace quorvia::api {
namespace {

boost::asio::awaitable<void> notImplemented(http::Response& w) {
  errorJSON(w, 501, "not implemented");
  co_return;
}

}  // namespace

boost::asio::awaitable<void> api::registerUserHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

boost::asio::awaitable<void> api::activateUserHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

boost::asio::awaitable<void> api::createTokenHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

boost::asio::awaitable<void> api::refreshTokenHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

boost::asio::awaitable<void> api::forgotPasswordHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

boost::asio::awaitable<void> api::resetPasswordHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

}  // namespace quorvia::api
