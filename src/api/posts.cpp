#include "api/api.hpp"

// Placeholders until the handlers are built: each answers 501.

namespace quorvia::api {
namespace {

boost::asio::awaitable<void> notImplemented(http::Response& w) {
  errorJSON(w, 501, "not implemented");
  co_return;
}

}  // namespace

boost::asio::awaitable<void> api::createPostHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

boost::asio::awaitable<void> api::getPostHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

boost::asio::awaitable<void> api::updatePostHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

boost::asio::awaitable<void> api::deletePostHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

// Passes every request on until posts can be loaded.
http::Handler api::postsContextMiddleware(http::Handler next) {
  return next;
}

}  // namespace quorvia::api
