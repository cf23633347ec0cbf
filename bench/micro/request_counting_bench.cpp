// What the request counters of the Prometheus scrape add to one request: GET /v1/health through
// a tree with one pass-through coroutine layer, without and with the counting layer, on one
// io_context of one thread. The difference of the two is the counting alone; set it beside the
// CPU time of a whole health request of the server (bench/run's health load).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

// Runs the state's iterations as requests inside one coroutine, as a connection does.
void runHealthRequests(benchmark::State& state, bool counted) {
  const http::Handler handler = healthTree(counted);
  boost::asio::io_context io;
  http::Request r;
  r.message.method_string("GET");
  r.message.target("/v1/health");
  r.message.version(11);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          http::Response w;
          co_await handler(r, w);
          benchmark::DoNotOptimize(w);
        }
      },
      boost::asio::detached);
  io.run();
}

void BM_HealthRequestUncounted(benchmark::State& state) {
  runHealthRequests(state, false);
}
BENCHMARK(BM_HealthRequestUncounted);

void BM_HealthRequestCounted(benchmark::State& state) {
  runHealthRequests(state, true);
}
BENCHMARK(BM_HealthRequestCounted);

}  // namespace
