// The request limit kept in Redis: servers that share one Redis share each client's window, the
// script's steps (the first request opens the window, refusals do not extend it, a Redis that
// lost the script), and a Redis that cannot be reached, which lets requests through.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "ratelimiter/counters.hpp"
#include "ratelimiter/redis_window.hpp"
#include "store/cache/redis_client.hpp"
#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 30s;
constexpr auto kWarning = "rate limiter store unavailable, request let through";

// GET /v1/health as the client at address (a forwarded address, so that any connection and any
// server counts it as the same client).
HttpResponse healthAs(int port, const std::string& address) {
  return request(port, "GET", "/v1/health", {}, {{"X-Forwarded-For", address}});
}

// A server of the test's own with the shared limit on.
class LimitedServer {
 public:
  LimitedServer(const TestDatabase& db, const std::string& redisAddr, int limit) {
    server_.emplace(Environment{{"DB_ADDR", db.url()},
                                {"BASIC_AUTH_PASSWORD", "metrics-password"},
                                {"AUTH_TOKEN_SECRET", "token-secret"},
                                {"ADDR", "127.0.0.1:" + std::to_string(port_)},
                                {"RATE_LIMITER_STORE", "redis"},
                                {"RATE_LIMITER_REQS_COUNT", std::to_string(limit)},
                                {"RATE_LIMITER_TIME_FRAME", "1m"},
                                {"REDIS_ADDR", redisAddr}});
    ready_ = server_->waitForPort(port_, kStartTimeout);
  }
  ~LimitedServer() {
    if (server_->running()) {
      server_->sendSignal(SIGTERM);
      EXPECT_EQ(server_->waitExit(kExitTimeout), 0) << server_->describeExit();
    }
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  ServerProcess& process() { return *server_; }

 private:
  int port_ = freeTcpPort();
  std::optional<ServerProcess> server_;
  bool ready_ = false;
};

TEST(SharedRateLimit, ServersSharingOneRedisAdmitTheLimitBetweenThem) {
  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.start());
  TestDatabase db;
  constexpr int kLimit = 5;
  LimitedServer first(db, redis.addr(), kLimit);
  LimitedServer second(db, redis.addr(), kLimit);
  ASSERT_TRUE(first.ready()) << first.process().stderrText();
  ASSERT_TRUE(second.ready()) << second.process().stderrText();

  // One client, many requests at once, spread over both servers.
  constexpr int kThreads = 4;
  constexpr int kRequestsPerThread = 10;
  std::atomic<int> admitted{0};
  std::atomic<int> refusedAsToday{0};
  std::atomic<int> other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const int port = (t + i) % 2 == 0 ? first.port() : second.port();
        const HttpResponse reply = healthAs(port, "203.0.113.50");
        if (reply.status == 200) {
          ++admitted;
        } else if (reply.status == 429 && reply.header("Retry-After") == "1m0s" &&
                   reply.body == "{\"error\":\"too many requests, retry after 1m0s\"}\n") {
          ++refusedAsToday;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(admitted.load(), kLimit);
  EXPECT_EQ(refusedAsToday.load(), kThreads * kRequestsPerThread - kLimit);
  EXPECT_EQ(other.load(), 0);

  // Another client has a window of its own, on either server.
  EXPECT_EQ(healthAs(first.port(), "203.0.113.51").status, 200);
  EXPECT_EQ(healthAs(second.port(), "203.0.113.51").status, 200);
}

// The value Redis holds under key, or nothing when it holds none.
std::optional<std::string> redisValue(const OwnRedis& redis, const std::string& key) {
  redisContext* rdb = redisConnect("127.0.0.1", redis.port());
  if (!rdb || rdb->err) {
    ADD_FAILURE() << "cannot connect to Redis at " << redis.addr();
    redisFree(rdb);
    return std::nullopt;
  }
  auto* reply = static_cast<redisReply*>(redisCommand(rdb, "GET %s", key.c_str()));
  std::optional<std::string> value;
  if (reply && reply->type == REDIS_REPLY_STRING)
    value.emplace(reply->str, reply->len);
  freeReplyObject(reply);
  redisFree(rdb);
  return value;
}

// The counts live under the client's address in one text: the host without its source port, a
// forwarded IPv6 address compressed and in lower case.
TEST(SharedRateLimit, CountsUnderTheAddressWithoutPortInOneText) {
  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.start());
  TestDatabase db;
  LimitedServer server(db, redis.addr(), 10);
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(request(server.port(), "GET", "/v1/health").status, 200);
  EXPECT_EQ(healthAs(server.port(), "2001:DB8:0::00B0").status, 200);
  EXPECT_EQ(healthAs(server.port(), "2001:db8::b0").status, 200);
  EXPECT_EQ(redisValue(redis, "rate-limit-127.0.0.1"), "2");
  EXPECT_EQ(redisValue(redis, "rate-limit-2001:db8::b0"), "2");
}

TEST(SharedRateLimit, WithRedisOutOfReachRequestsPassAndAWarningSaysSoAtMostOncePerSecond) {
  TestDatabase db;
  const std::string nobody = "127.0.0.1:" + std::to_string(freeTcpPort());
  LimitedServer server(db, nobody, 1);
  ASSERT_TRUE(server.ready()) << server.process().stderrText();

  // Well past the limit of 1, for a little over two seconds.
  const auto started = std::chrono::steady_clock::now();
  int requests = 0;
  while (std::chrono::steady_clock::now() - started < 2200ms) {
    ASSERT_EQ(healthAs(server.port(), "203.0.113.60").status, 200) << "request " << requests;
    ++requests;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::vector<double> warnedAt;
  for (const auto& line : jsonLines(server.process().stderrText())) {
    if (line.at("msg") == kWarning) {
      EXPECT_EQ(line.at("level"), "warn");
      EXPECT_NE(line.at("error").as_string().find("Connection refused"), std::string::npos);
      warnedAt.push_back(line.at("ts").to_number<double>());
    }
  }
  ASSERT_FALSE(warnedAt.empty());
  EXPECT_LE(warnedAt.size(), static_cast<std::size_t>(seconds) + 1) << requests << " requests";
  for (std::size_t i = 1; i < warnedAt.size(); ++i)
    EXPECT_GE(warnedAt[i] - warnedAt[i - 1], 0.99) << "warnings " << i - 1 << " and " << i;
}

// The limiter itself against a Redis of its own.
class RedisWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(redis_.start());
    rdb_ = store::cache::NewRedisClient(redis_.addr(), "", 0);
  }

  std::shared_ptr<ratelimiter::RedisWindowLimiter> limiter(std::int64_t limit,
                                                           std::chrono::nanoseconds window) {
    // The warnings are looked at through the server above; here they would only be noise.
    log::LoggerOptions quiet;
    quiet.sink = [](std::string_view) {};
    return ratelimiter::NewRedisWindowLimiter(limit, window, rdb_, log::Logger(quiet));
  }

  OwnRedis redis_;
  std::shared_ptr<store::cache::RedisClient> rdb_;
};

TEST_F(RedisWindow, CountsAWindowFromTheFirstRequestAndRefusalsDoNotExtendIt) {
  constexpr auto kWindow = 500ms;
  const auto limit = limiter(2, kWindow);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(limit->Allow("a").allowed);
  EXPECT_TRUE(limit->Allow("a").allowed);
  const ratelimiter::Decision refused = limit->Allow("a");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retryAfter, kWindow) << "the full window, as the memory store answers";
  EXPECT_TRUE(limit->Allow("b").allowed) << "clients are counted apart";

  // Redis lost the script (a restart, SCRIPT FLUSH): it is loaded again and the count goes on.
  ASSERT_TRUE(rdb_->command({"SCRIPT", "FLUSH"}, util::kNoDeadline).ok());
  EXPECT_FALSE(limit->Allow("a").allowed);

  // Refusing all along, the client is admitted again once the window that began with its first
  // request is over.
  const auto giveUp = began + 10s;
  while (!limit->Allow("a").allowed && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(20ms);
  EXPECT_LT(std::chrono::steady_clock::now(), giveUp) << "the window never ended";
  const auto ttl =
      rdb_->command({"PTTL", ratelimiter::RedisWindowLimiter::keyOf("a")}, util::kNoDeadline);
  ASSERT_TRUE(ttl.ok()) << ttl.error().text();
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 500);
}

TEST_F(RedisWindow, EdgeLimitsAndAnUnreachableRedis) {
  // A limit of 0 or less still admits the first request of each window.
  const auto none = limiter(0, 1min);
  EXPECT_TRUE(none->Allow("c").allowed);
  EXPECT_FALSE(none->Allow("c").allowed);
  // A window of no length never refuses, and asks nothing of Redis.
  const auto instant = limiter(1, 0ns);
  ASSERT_NO_FATAL_FAILURE(redis_.kill());
  const std::uint64_t failuresBefore = ratelimiter::storeFailureCount();
  EXPECT_TRUE(instant->Allow("d").allowed);
  EXPECT_TRUE(instant->Allow("d").allowed);
  EXPECT_EQ(ratelimiter::storeFailureCount(), failuresBefore);
  // Unreachable, the limiter lets requests through and counts each failure.
  EXPECT_TRUE(none->Allow("c").allowed);
  EXPECT_TRUE(none->Allow("c").allowed);
  EXPECT_EQ(ratelimiter::storeFailureCount(), failuresBefore + 2);
}

}  // namespace
}  // namespace quorvia::testing
