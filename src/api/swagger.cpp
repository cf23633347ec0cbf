#include "api/api.hpp"

namespace quorvia::api {

// Placeholder until the documentation exists.
http::Handler api::swaggerHandler() {
  return [](http::Request&, http::Response& w) -> boost::asio::awaitable<void> {
    w.writeHeader(404);
    co_return;
  };
}

}  // namespace quorvia::api
