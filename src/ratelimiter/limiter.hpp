#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

namespace quorvia::ratelimiter {

// The answer to one request of a client.
struct Decision {
  bool allowed = false;
  // How long the client is told to wait before it tries again; zero when allowed.
  std::chrono::nanoseconds retryAfter{0};
};

// Decides whether a client may make one more request. Safe to call from many threads at once.
class Limiter {
 public:
  virtual ~Limiter() = default;

  // Counts one request of the client named by ip (its address, as the request carries it).
  virtual Decision Allow(std::string_view ip) = 0;

  // Whether Allow answers from this process at once. A limiter whose counts live in another
  // server answers through AllowAsync, awaited on the request's I/O thread, instead.
  virtual bool answersAtOnce() const { return true; }
  virtual boost::asio::awaitable<Decision> AllowAsync(std::string_view ip) { co_return Allow(ip); }
};

}  // namespace quorvia::ratelimiter
