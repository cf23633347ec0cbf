// The request limit per client address through the real server: the window and its refusal, the
// forwarded client address as the key, the switch that turns it off, and a flood of addresses
// that must not cost threads.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 30s;
// Long enough that a handful of requests always fit into one window, even on a slow machine.
constexpr auto kWindowText = "1s";
constexpr auto kWindowEndsWithin = 10s;
constexpr int kLimit = 3;

const std::string kRefusalBody = R"({"error":"too many requests, retry after 1s"})"
                                 "\n";

// GET /v1/health over conn with the extra header fields; status 0 (and a failure) when the
// exchange fails.
HttpResponse health(HttpConnection& conn, const HeaderList& headers = {}) {
  std::string bytes = "GET /v1/health HTTP/1.1\r\nHost: test\r\n";
  for (const auto& [name, value] : headers)
    bytes += name + ": " + value + "\r\n";
  bytes += "\r\n";
  if (!conn.send(bytes)) {
    ADD_FAILURE() << "send: " << conn.lastError();
    return {};
  }
  auto reply = conn.readResponse();
  if (!reply) {
    ADD_FAILURE() << "read: " << conn.lastError();
    return {};
  }
  return *reply;
}

// The "Threads:" figure of /proc/<pid>/status; nullopt when it cannot be read.
std::optional<int> threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0)
      return std::stoi(line.substr(8));
  }
  return std::nullopt;
}

// The thread count once it has stayed the same for a while: the port opens before the server's
// last I/O threads have started, which on a slow machine (or under a sanitizer) takes a moment.
std::optional<int> settledThreadCount(pid_t pid) {
  constexpr auto kSteadyFor = 300ms;
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  auto count = threadCount(pid);
  auto since = std::chrono::steady_clock::now();
  while (count && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(20ms);
    const auto now = threadCount(pid);
    if (now != count) {
      count = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= kSteadyFor) {
      break;
    }
  }
  return count;
}

class RateLimitTest : public ::testing::Test {
 protected:
  // Starts the server with the test's limit plus the given settings.
  void start(const Environment& extra = {}) {
    Environment env = {{"DB_ADDR", db.url()},
                       {"BASIC_AUTH_PASSWORD", "metrics-password"},
                       {"AUTH_TOKEN_SECRET", "token-secret"},
                       {"ADDR", "127.0.0.1:" + std::to_string(port)},
                       {"RATE_LIMITER_REQS_COUNT", std::to_string(kLimit)},
                       {"RATE_LIMITER_TIME_FRAME", kWindowText}};
    for (const auto& [name, value] : extra)
      env[name] = value;
    server.emplace(env);
    ASSERT_TRUE(server->waitForPort(port, kStartTimeout)) << server->stderrText();
  }

  void TearDown() override {
    if (server && server->running()) {
      server->sendSignal(SIGTERM);
      EXPECT_EQ(server->waitExit(kExitTimeout), 0) << server->describeExit();
    }
  }

  // Uses up the window of the client that conn with headers is counted as.
  void exhaust(HttpConnection& conn, const HeaderList& headers = {}) {
    for (int i = 0; i < kLimit; ++i)
      ASSERT_EQ(health(conn, headers).status, 200) << "request " << i + 1;
  }

  void expectRefused(const HttpResponse& reply) {
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.header("Retry-After"), kWindowText);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, kRefusalBody);
  }

  TestDatabase db;
  int port = freeTcpPort();
  std::optional<ServerProcess> server;
};

// Without a forwarding header the client is the connection's address and port.
TEST_F(RateLimitTest, RefusesPastTheLimitUntilTheWindowEnds) {
  start();
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(port));
  exhaust(conn);
  expectRefused(health(conn));
  expectRefused(health(conn));

  HttpConnection otherPort;
  ASSERT_TRUE(otherPort.connect(port));
  EXPECT_EQ(health(otherPort).status, 200) << "another source port is another client";

  // Refused requests do not extend the window, so polling ends once it is over.
  const auto giveUp = std::chrono::steady_clock::now() + kWindowEndsWithin;
  int status = 0;
  while ((status = health(conn).status) == 429 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status, 200) << "the window never ended";

  int warnings = 0;
  for (const auto& line : jsonLines(server->stderrText())) {
    if (line.at("msg") == "rate limit exceeded") {
      ++warnings;
      EXPECT_EQ(line.at("level"), "warn");
      EXPECT_EQ(line.at("method"), "GET");
      EXPECT_EQ(line.at("path"), "/v1/health");
    }
  }
  EXPECT_GE(warnings, 2);
}

// A valid forwarded address is the client, whichever connection carries it; a forwarding header
// that holds no IP address leaves the connection's address and port as the key.
TEST_F(RateLimitTest, CountsTheForwardedAddress) {
  start();
  const HeaderList forwarded = {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}};
  HttpConnection first;
  ASSERT_TRUE(first.connect(port));
  exhaust(first, forwarded);
  expectRefused(health(first, forwarded));

  HttpConnection second;
  ASSERT_TRUE(second.connect(port));
  expectRefused(health(second, {{"X-Forwarded-For", "203.0.113.9"}}));
  EXPECT_EQ(health(second, {{"X-Forwarded-For", "203.0.113.10"}}).status, 200);
  EXPECT_EQ(health(second, {{"X-Real-IP", "203.0.113.9"}}).status, 429)
      << "X-Real-IP names the same client";

  const HeaderList notAnAddress = {{"X-Real-IP", "not-an-address"}};
  HttpConnection third;
  ASSERT_TRUE(third.connect(port));
  exhaust(third, notAnAddress);
  expectRefused(health(third, notAnAddress));
}

// A preflight is answered before the limit: it is not counted and passes an exhausted client.
TEST_F(RateLimitTest, PreflightIsNeitherCountedNorRefused) {
  start();
  const std::string preflight =
      "OPTIONS /v1/health HTTP/1.1\r\nHost: test\r\nOrigin: http://localhost:3000\r\n"
      "Access-Control-Request-Method: GET\r\nX-Forwarded-For: 198.51.100.7\r\n\r\n";
  const HeaderList client = {{"X-Forwarded-For", "198.51.100.7"}};
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(port));
  for (int i = 0; i < 2 * kLimit; ++i) {
    ASSERT_TRUE(conn.send(preflight));
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->status, 200);
  }
  exhaust(conn, client);
  expectRefused(health(conn, client));

  ASSERT_TRUE(conn.send(preflight));
  const auto reply = conn.readResponse();
  ASSERT_TRUE(reply) << conn.lastError();
  EXPECT_EQ(reply->status, 200);
}

TEST_F(RateLimitTest, SwitchedOffNeverRefuses) {
  start({{"RATE_LIMITER_ENABLED", "false"}});
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(port));
  for (int i = 0; i < 10 * kLimit; ++i)
    ASSERT_EQ(health(conn).status, 200) << "request " << i + 1;
}

// Every new address opens a window of its own; ending those windows must not take a thread (or
// a timer thread) per address.
TEST_F(RateLimitTest, FloodOfAddressesLeavesTheThreadCountFlat) {
  start();
  {
    HttpConnection warmUp;
    ASSERT_TRUE(warmUp.connect(port));
    ASSERT_EQ(health(warmUp).status, 200);
  }
  const auto before = settledThreadCount(server->pid());
  ASSERT_TRUE(before);

  constexpr int kConnections = 4;
  constexpr int kPerConnection = 1250;
  std::atomic<int> admitted{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection conn;
      if (!conn.connect(port)) {
        ADD_FAILURE() << "connect: " << conn.lastError();
        return;
      }
      for (int i = 0; i < kPerConnection; ++i) {
        const int n = c * kPerConnection + i;
        const std::string address = "10." + std::to_string(c) + "." +
                                    std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
        if (health(conn, {{"X-Forwarded-For", address}}).status == 200)
          ++admitted;
      }
    });
  }
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(admitted.load(), kConnections * kPerConnection) << "each address is new";

  const auto after = threadCount(server->pid());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace quorvia::testing
