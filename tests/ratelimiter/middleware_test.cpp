// The rate-limit layer of the request chain: which key it asks the limiter about, what a refusal
// answers, and that a switched-off limiter counts nothing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/api.hpp"

namespace quorvia::api {
namespace {

using namespace std::chrono_literals;

// Answers every request with one decision and remembers the keys it was asked about.
class ScriptedLimiter final : public ratelimiter::Limiter {
 public:
  // The decision is fixed for the limiter's lifetime, so what the layer does with it can be
  // checked without a clock or a real count.
  explicit ScriptedLimiter(ratelimiter::Decision decision) : decision_(decision) {}
  ratelimiter::Decision Allow(std::string_view ip) override {
    // Stores an owned copy, because the view need not outlive the call while the test reads the
    // keys after the request is over.
    keys.emplace_back(ip);
    return decision_;
  }
  std::vector<std::string> keys;

 private:
  ratelimiter::Decision decision_;
};

// What one request left behind: nextCalled stays false unless the layer let the request through to
// the wrapped handler.
struct Outcome {
  bool nextCalled = false;
  http::Response reply;
};

// Sends one GET through the layer and returns once it has been answered. The handler and the
// coroutine hold references to outcome and r, which is sound because io.run() returns only when
// the coroutine has ended, before these locals go away.
Outcome serve(api& app, std::string clientAddr) {
  Outcome outcome;
  auto handler = app.RateLimiterMiddleware(
      [&](http::Request&, http::Response& w) -> boost::asio::awaitable<void> {
        outcome.nextCalled = true;
        // A status that no refusal uses: 204 shows that the reply came from this handler, 429 that
        // it came from the layer.
        w.writeHeader(204);
        co_return;
      });
  http::Request r;
  r.message.method_string("GET");
  r.message.target("/v1/health");
  r.clientAddr = std::move(clientAddr);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler(r, outcome.reply), boost::asio::detached);
  io.run();
  return outcome;
}

// The first four fields set up the request and the limiter; the rest are what must come out.
struct LayerCase {
  std::string name;
  bool enabled;
  ratelimiter::Decision decision;
  std::string clientAddr;
  bool nextCalled;
  unsigned status;
  std::string retryAfter;  // empty: no such header
  std::string body;
};

TEST(RateLimiterMiddleware, AsksForTheRequestAddressAndRefusesWithTheRetryText) {
  const std::vector<LayerCase> cases = {
      {"admitted peer address", true, {true, 0s}, "127.0.0.1", true, 204, "", ""},
      {"admitted forwarded address", true, {true, 0s}, "203.0.113.9", true, 204, "", ""},
      {"refused for a minute",
       true,
       {false, 1min},
       "203.0.113.9",
       false,
       429,
       "1m0s",
       R"({"error":"too many requests, retry after 1m0s"})"
       "\n"},
      {"refused for a second and a half",
       true,
       {false, 1500ms},
       "::1",
       false,
       429,
       "1.5s",
       R"({"error":"too many requests, retry after 1.5s"})"
       "\n"},
      {"refused for half a second",
       true,
       {false, 500ms},
       "10.1.2.3",
       false,
       429,
       "500ms",
       R"({"error":"too many requests, retry after 500ms"})"
       "\n"},
      {"switched off, the limiter is not asked",
       false,
       {false, 1min},
       "203.0.113.9",
       true,
       204,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api app;
    std::vector<std::string> logLines;
    log::LoggerOptions options;
    options.sink = [&](std::string_view line) { logLines.emplace_back(line); };
    app.logger = log::Logger(std::move(options));
    // Only the enabled flag matters here. The scripted limiter knows nothing of the 20 or the
    // minute, so a retry text of "1.5s" can only come from the decision's 1500ms.
    app.config.rateLimiter = {20, 1min, c.enabled};
    const auto limiter = std::make_shared<ScriptedLimiter>(c.decision);
    // The test keeps its own typed pointer to the limiter it shares with the app, to read the keys
    // afterwards.
    app.rateLimiter = limiter;

    const auto outcome = serve(app, c.clientAddr);

    EXPECT_EQ(outcome.nextCalled, c.nextCalled);
    EXPECT_EQ(outcome.reply.status(), c.status);
    EXPECT_EQ(outcome.reply.header("Retry-After"), c.retryAfter);
    EXPECT_EQ(outcome.reply.message().body(), c.body);
    if (c.enabled) {
      // Comparing the whole list also catches a second question about the same request or an
      // altered address.
      EXPECT_EQ(limiter->keys, std::vector<std::string>{c.clientAddr});
    } else {
      EXPECT_TRUE(limiter->keys.empty());
    }
    // A refusal logs exactly one line; an admitted request, or one with the limiter switched off,
    // logs none.
    EXPECT_EQ(logLines.size(), c.nextCalled ? 0u : 1u);
  }
}

}  // namespace
}  // namespace quorvia::api
