#include "api/api.hpp"

// Placeholders until the handlers are built: each answers 501.

namespace quorvia::api {
namespace {

boost::asio::awaitable<void> notImplemented(http::Response& w) {
  errorJSON(w, 501, "not implemented");
  co_return;
}

}  // namespace

boost::asio::awaitable<void> api::createCommentHandler(http::Request&, http::Response& w) {
  co_await notImplemented(w);
}

}  // namespace quorvia::api
