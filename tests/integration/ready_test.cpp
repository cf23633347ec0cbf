// GET /v1/ready through the real server: ready while its dependencies answer, 503 naming the
// database while a PostgreSQL of the test's own is stopped, "degraded" while a Redis the service
// uses is not running, ready again once it is back, and never counted by the rate limiter.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/own_postgres.hpp"
#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
// PostgreSQL or Redis accepting connections again: the next checks see it well within this.
constexpr auto kRecoveryTimeout = 10s;

const std::string kReady = "{\"data\":{\"status\":\"ready\"}}\n";

Environment serverEnvironment(const std::string& dbUrl, int port) {
  return {{"DB_ADDR", dbUrl},
          {"BASIC_AUTH_PASSWORD", "metrics-password"},
          {"AUTH_TOKEN_SECRET", "token-secret"},
          {"ADDR", "127.0.0.1:" + std::to_string(port)}};
}

HttpResponse ready(int port) {
  return request(port, "GET", "/v1/ready");
}

// Asks until the reply passes test; the last reply.
HttpResponse readyUntil(int port, const std::function<bool(const HttpResponse&)>& test) {
  const auto giveUp = std::chrono::steady_clock::now() + kRecoveryTimeout;
  HttpResponse reply = ready(port);
  while (!test(reply) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
    reply = ready(port);
  }
  return reply;
}

// The "not ready" warnings of the log, by dependency.
std::size_t notReadyLines(const ServerProcess& server, std::string_view dependency) {
  std::size_t count = 0;
  for (const auto& line : jsonLines(server.stderrText())) {
    count +=
        line.contains("msg") && line.at("msg") == "not ready" && line.at("level") == "warn" &&
        line.at("dependency") == boost::json::string_view(dependency.data(), dependency.size());
  }
  return count;
}

// The limiter counts health checks but not readiness; an unused Redis (cache off) is not asked.
TEST(Ready, ReadyWhileTheDatabaseAnswersAndNeverRateLimited) {
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  const int port = freeTcpPort();
  Environment env = serverEnvironment(db.url(), port);
  env["RATE_LIMITER_REQS_COUNT"] = "2";
  env["REDIS_ADDR"] = "127.0.0.1:" + std::to_string(freeTcpPort());  // nothing listens there
  ServerProcess server(env);
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();

  // One client address for all: without it every connection's port makes a client of its own.
  const HeaderList client = {{"X-Real-IP", "203.0.113.7"}};
  for (int i = 0; i < 5; ++i) {
    const HttpResponse reply = request(port, "GET", "/v1/ready", "", client);
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_EQ(reply.body, kReady);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(request(port, "GET", "/v1/health", "", client).status, 200);
  EXPECT_EQ(request(port, "GET", "/v1/health", "", client).status, 200);
  EXPECT_EQ(request(port, "GET", "/v1/health", "", client).status, 429);
  // Even once the client has used up its window.
  EXPECT_EQ(request(port, "GET", "/v1/ready", "", client).status, 200);
}

TEST(Ready, NamesTheDatabaseWhileItIsStoppedAndRecovers) {
  OwnPostgres pg;
  ASSERT_TRUE(pg.ok());
  const int port = freeTcpPort();
  ServerProcess server(serverEnvironment(pg.url(), port));
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();
  ASSERT_EQ(ready(port).body, kReady);

  ASSERT_TRUE(pg.stop("fast"));
  // The first check finds the pool's connection broken, the next ones cannot connect.
  for (int i = 0; i < 3; ++i) {
    const HttpResponse reply = ready(port);
    EXPECT_EQ(reply.status, 503) << i;
    EXPECT_EQ(reply.body, "{\"error\":\"database is not ready\"}\n");
  }
  // A line reaches the log a moment after its reply.
  server.waitForStderr("\"dependency\":\"database\"", 3, kStartTimeout);
  EXPECT_EQ(notReadyLines(server, "database"), 3u) << server.stderrText();
  // The health check does not look at dependencies.
  EXPECT_EQ(request(port, "GET", "/v1/health").status, 200);

  ASSERT_TRUE(pg.start());
  const HttpResponse back = readyUntil(port, [](const HttpResponse& r) { return r.status == 200; });
  EXPECT_EQ(back.body, kReady);
  EXPECT_TRUE(server.running()) << server.describeExit();
}

// The cache and the shared limiter go on without Redis, so its absence leaves the instance
// ready, only "degraded", and takes no warning of the readiness check.
TEST(Ready, RedisDownLeavesTheInstanceReadyButDegraded) {
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  const int port = freeTcpPort();
  const int redisPort = freeTcpPort();
  Environment env = serverEnvironment(db.url(), port);
  env["REDIS_ENABLED"] = "true";
  env["REDIS_ADDR"] = "127.0.0.1:" + std::to_string(redisPort);
  ServerProcess server(env);
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();

  const HttpResponse down = ready(port);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "{\"data\":{\"status\":\"degraded\"}}\n");
  EXPECT_EQ(notReadyLines(server, "redis"), 0u) << server.stderrText();

  ServerProcess redis({}, "/usr/bin/redis-server",
                      {"--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "",
                       "--appendonly", "no"});
  ASSERT_TRUE(redis.waitForPort(redisPort, kStartTimeout)) << redis.stdoutText();
  const HttpResponse back =
      readyUntil(port, [](const HttpResponse& r) { return r.body == kReady; });
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, kReady);
}

}  // namespace
}  // namespace quorvia::testing
