#include "api/api.hpp"

namespace quorvia::api {
namespace {

boost::asio::awaitable<void> notFound(http::Response& w) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
  co_return;
}

}  // namespace

// The request tree. For now it holds the health check alone.
http::Handler api::mount() {
  return [this](http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
    if (r.path() != "/v1/health")
      co_return co_await notFound(w);
    if (r.method() != "GET") {
      w.addHeader("Allow", "GET");
      w.writeHeader(405);
      co_return;
    }
    co_await healthCheckHandler(r, w);
  };
}

}  // namespace quorvia::api
