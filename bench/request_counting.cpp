// quorvia-bench-request-counting: what the request counters of the Prometheus scrape add to
// one request, apart from the network and the machine's other load.
//
//   quorvia-bench-request-counting [REQUESTS]
//       runs REQUESTS (2,000,000) requests of GET /v1/health through a tree with one
//       pass-through coroutine layer, without and with the counting layer, on one io_context
//       of one thread, five rounds, and prints the time per request of each and their
//       difference; pin it to one core with taskset
//
// Set the difference beside the CPU time of a whole health request of the server (bench/run's
// health load, or wrk with the server's task-clock) to see the share the counting costs.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "http/request_metrics.hpp"
#include "http/router.hpp"

namespace {

using namespace quorvia;

http::Handler healthTree(bool counted) {
  http::Router root;
  if (counted)
    root.use(http::CountRequests());
  // One layer as the chain's others are, so both trees pay for a coroutine frame around the
  // router and the difference is the counting alone.
  root.use([](http::Handler next) -> http::Handler {
    return [next](http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
      co_await next(r, w);
    };
  });
  root.route("/v1", [](http::Router& v1) {
    v1.get("/health", [](http::Request&, http::Response& w) -> boost::asio::awaitable<void> {
      w.write("{}");
      co_return;
    });
  });
  return root.handler();
}

double nanosecondsPerRequest(const http::Handler& handler, long requests) {
  boost::asio::io_context io;
  http::Request r;
  r.message.method_string("GET");
  r.message.target("/v1/health");
  r.message.version(11);
  const auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (long i = 0; i < requests; ++i) {
          http::Response w;
          co_await handler(r, w);
        }
      },
      boost::asio::detached);
  io.run();
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(requests);
}

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  if (requests <= 0) {
    std::fprintf(stderr, "usage: %s [REQUESTS]\n", argv[0]);
    return 1;
  }
  const http::Handler plain = healthTree(false);
  const http::Handler counted = healthTree(true);
  for (int round = 0; round < 5; ++round) {
    const double without = nanosecondsPerRequest(plain, requests);
    const double with = nanosecondsPerRequest(counted, requests);
    std::printf("without %.1f ns  with %.1f ns  counting %.1f ns per request\n", without, with,
                with - without);
  }
  return 0;
}
