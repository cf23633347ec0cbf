// Matching a request in a route tree of the service's shape: static, parameter and nested
// group segments, the handler a plain reply.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/router.hpp"

namespace {

using quorvia::http::Request;
using quorvia::http::Response;

boost::asio::awaitable<void> ok(Request&, Response& w) {
  w.writeHeader(200);
  co_return;
}

// Builds the tree from nested groups, each adding its prefix to the routes inside it: "/v1",
// "/posts", "/{postID}" and "/" together serve /v1/posts/12345, with 12345 as the parameter.
quorvia::http::Handler serviceShapedTree() {
  quorvia::http::Router root;
  root.route("/v1", [](quorvia::http::Router& v1) {
    v1.get("/health", ok);
    v1.get("/swagger/*", ok);
    v1.route("/authentication", [](quorvia::http::Router& auth) {
      auth.post("/register", ok);
      auth.post("/token", ok);
      auth.post("/refresh", ok);
    });
    v1.route("/posts", [](quorvia::http::Router& posts) {
      posts.post("/", ok);
      posts.route("/{postID}", [](quorvia::http::Router& post) {
        post.get("/", ok);
        post.patch("/", ok);
        post.del("/", ok);
        post.post("/comments", ok);
      });
    });
    v1.route("/users", [](quorvia::http::Router& users) {
      users.put("/activate/{token}", ok);
      users.get("/feed", ok);
      users.get("/me", ok);
      // Shares its level with the fixed "/feed" and "/me", so this group mixes static and
      // parameter segments under GET.
      users.get("/{userID}", ok);
      users.put("/{userID}/follow", ok);
      users.put("/{userID}/unfollow", ok);
    });
  });
  return root.handler();
}

// The tree is built outside the loop, but each iteration also pays for a fresh response and for
// spawning and running one coroutine.
void BM_RouteMatchPostRead(benchmark::State& state) {
  const auto handler = serviceShapedTree();
  boost::asio::io_context io;
  Request r;
  r.message.method(boost::beast::http::verb::get);
  r.message.target("/v1/posts/12345");
  r.message.version(11);
  for (auto _ : state) {
    Response w;
    // Spawning only queues the coroutine; run() drives it to its end, so w outlives its use by the
    // handler.
    boost::asio::co_spawn(io, handler(r, w), boost::asio::detached);
    io.run();
    // run() leaves the context stopped once it is out of work; without the restart, the next run()
    // would return at once.
    io.restart();
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_RouteMatchPostRead);

}  // namespace
