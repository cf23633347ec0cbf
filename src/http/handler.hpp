#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace quorvia::http {

// A handler runs on the connection's I/O thread as a coroutine and fills the response.
using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// A middleware wraps a handler in another.
using Middleware = std::function<Handler(Handler)>;

}  // namespace quorvia::http
