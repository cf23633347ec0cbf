// The request limit per client address through the real server: the window and its refusal, the
// host (never its source port) and the forwarded client address as the key, in one text per
// address, the proxies whose forwarding headers count, the switch that turns it off, and a flood
// of addresses that must not cost threads nor grow the table past its bound.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 30s;
constexpr int kLimit = 3;

// A window as RATE_LIMITER_TIME_FRAME sets it and as a refusal names it.
struct Window {
  std::chrono::milliseconds length;
  std::string setting;
  std::string retryText;
};
// For the tests of what is counted and refused: no window ends while they run, however slow
// the machine.
const Window kLongWindow = {1h, "1h", "1h0m0s"};
// For the test of a window's end, and of ending many windows.
const Window kShortWindow = {1s, "1s", "1s"};
// How long the window's end may take to show, on a loaded machine.
constexpr auto kWindowEndsWithin = 10s;
// Runs of the short-window test that may come too late to tell anything (see there).
constexpr int kShortWindowRuns = 5;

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
  // Starts the server with the test's limit and window plus the given settings.
  void start(const Window& window, const Environment& extra = {}) {
    retryText = window.retryText;
    Environment env = {{"DB_ADDR", db.url()},
                       {"BASIC_AUTH_PASSWORD", "metrics-password"},
                       {"AUTH_TOKEN_SECRET", "token-secret"},
                       {"ADDR", "127.0.0.1:" + std::to_string(port)},
                       {"RATE_LIMITER_REQS_COUNT", std::to_string(kLimit)},
                       {"RATE_LIMITER_TIME_FRAME", window.setting}};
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
    EXPECT_EQ(reply.header("Retry-After"), retryText);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, R"({"error":"too many requests, retry after )" + retryText + "\"}\n");
  }

  // The server's structured log lines with message msg, once there are at least count of them
  // (the log is written apart from the replies), or all there are after a while.
  std::vector<boost::json::object> logLines(std::string_view msg, std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::vector<boost::json::object> found;
      for (auto& line : jsonLines(server->stderrText())) {
        if (line.contains("msg") && line.at("msg") == boost::json::value(msg))
          found.push_back(std::move(line));
      }
      if (found.size() >= count || std::chrono::steady_clock::now() >= giveUp)
        return found;
      std::this_thread::sleep_for(10ms);
    }
  }

  TestDatabase db;
  int port = freeTcpPort();
  std::optional<ServerProcess> server;
  std::string retryText;
};

// Without a forwarding header the client is the connection's address, whatever its port.
//
// The window opens when the server counts the first request, which is after the test noted
// `opened`: every reply that came back within one window's length of that was decided inside
// the window, and whatever came back later may have met its end. A run on a machine too slow to
// finish the refusals in time tells nothing and is made again once that window is over.
TEST_F(RateLimitTest, RefusesPastTheLimitUntilTheWindowEnds) {
  start(kShortWindow);
  using Clock = std::chrono::steady_clock;
  int runs = 0;
  for (; runs < kShortWindowRuns; ++runs) {
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(port));
    const auto opened = Clock::now();
    std::vector<HttpResponse> replies;
    for (int i = 0; i < kLimit + 2; ++i)
      replies.push_back(health(conn));
    if (Clock::now() - opened >= kShortWindow.length) {
      std::this_thread::sleep_for(kShortWindow.length);
      continue;
    }

    for (int i = 0; i < kLimit; ++i)
      EXPECT_EQ(replies[static_cast<std::size_t>(i)].status, 200) << "request " << i + 1;
    expectRefused(replies[kLimit]);
    expectRefused(replies[kLimit + 1]);

    HttpConnection otherPort;
    ASSERT_TRUE(otherPort.connect(port));
    expectRefused(health(otherPort));  // another source port, the same client

    // Refused requests do not extend the window, so polling ends once it is over, and not
    // before.
    const auto giveUp = Clock::now() + kWindowEndsWithin;
    int status = 0;
    while ((status = health(conn).status) == 429 && Clock::now() < giveUp)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status, 200) << "the window never ended";
    EXPECT_GE(Clock::now() - opened, kShortWindow.length);
    break;
  }
  ASSERT_LT(runs, kShortWindowRuns) << "no run finished its refusals within one window";

  const auto warnings = logLines("rate limit exceeded", 2);
  EXPECT_GE(warnings.size(), 2u);
  for (const auto& line : warnings) {
    EXPECT_EQ(line.at("level"), "warn");
    EXPECT_EQ(line.at("method"), "GET");
    EXPECT_EQ(line.at("path"), "/v1/health");
  }
}

// A valid forwarded address is the client, whichever connection carries it; a forwarding header
// that holds no IP address leaves the connection's address and port as the key.
TEST_F(RateLimitTest, CountsTheForwardedAddress) {
  start(kLongWindow);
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

// A host that opens a new connection for each request is one client all the same.
TEST_F(RateLimitTest, NewConnectionsOfOneHostCountAsOneClient) {
  constexpr int kHostLimit = 5;
  constexpr int kRequests = 8;
  start(kLongWindow, {{"RATE_LIMITER_REQS_COUNT", std::to_string(kHostLimit)}});
  std::vector<int> statuses;
  for (int i = 0; i < kRequests; ++i) {
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(port, "127.0.0.5"));
    statuses.push_back(health(conn).status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429, 429, 429}));
  HttpConnection otherHost;
  ASSERT_TRUE(otherHost.connect(port, "127.0.0.6"));
  EXPECT_EQ(health(otherHost).status, 200);
}

// Each group writes one address in several texts: the forms count as one client.
TEST_F(RateLimitTest, OneAddressInAnyTextIsOneClient) {
  start(kLongWindow);
  const std::vector<std::vector<std::string>> spellings = {
      {"::1", "0000:0000::0001", "0:0:0:0:0:0:0:1"},
      {"2001:db8::a", "2001:DB8:0:0::A", "2001:0db8:0000:0000:0000:0000:0000:000a"},
      {"192.0.2.77", "::ffff:192.0.2.77", "::FFFF:c000:024d"},
  };
  static_assert(kLimit == 3);
  for (const auto& forms : spellings) {
    SCOPED_TRACE(forms.front());
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(port));
    for (const auto& form : forms)
      ASSERT_EQ(health(conn, {{"X-Forwarded-For", form}}).status, 200) << form;
    for (const auto& form : forms)
      expectRefused(health(conn, {{"X-Real-IP", form}}));
  }
}

// With TRUSTED_PROXIES set, a forwarding header counts only on a connection from a listed peer;
// anyone else is counted under the address it connects from. Each case has a peer and a
// forwarded address of its own: it uses up the window of whom it is counted as, then asks as
// the forwarded address through a trusted proxy and as the peer without a header.
TEST_F(RateLimitTest, ForwardingHeadersCountOnlyFromTrustedProxies) {
  start(kLongWindow, {{"TRUSTED_PROXIES", " 127.0.0.2 ,127.0.0.8/30,2001:db8::/32"}});
  struct Case {
    std::string peer;
    std::string header;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", "X-Forwarded-For", true},   // an address of the list
      {"127.0.0.9", "X-Real-IP", true},         // inside a range of the list
      {"127.0.0.11", "True-Client-IP", true},   // the range's last address
      {"127.0.0.3", "X-Forwarded-For", false},  // next to the listed address
      {"127.0.0.12", "X-Real-IP", false},       // just past the range
      {"127.0.0.13", "True-Client-IP", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.peer + " with " + c.header);
    const std::string forwarded = "198.51.100." + std::to_string(i + 1);
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(port, c.peer));
    exhaust(conn, {{c.header, forwarded}});
    expectRefused(health(conn, {{c.header, forwarded}}));

    HttpConnection viaProxy;
    ASSERT_TRUE(viaProxy.connect(port, "127.0.0.10"));
    const int asForwarded = health(viaProxy, {{"X-Forwarded-For", forwarded}}).status;
    HttpConnection direct;
    ASSERT_TRUE(direct.connect(port, c.peer));
    const int asPeer = health(direct).status;
    EXPECT_EQ(asForwarded, c.trusted ? 429 : 200);
    EXPECT_EQ(asPeer, c.trusted ? 200 : 429);
  }
}

// A list that does not parse stops the start with a fatal line that names the setting.
TEST_F(RateLimitTest, AnUnreadableProxyListRefusesToStart) {
  for (const std::string list : {"10.0.0.0/33", "127.0.0.1,proxy.example", "10.0.0.1,,10.0.0.2"}) {
    SCOPED_TRACE(list);
    ServerProcess refused(Environment{{"DB_ADDR", db.url()},
                                      {"BASIC_AUTH_PASSWORD", "metrics-password"},
                                      {"AUTH_TOKEN_SECRET", "token-secret"},
                                      {"ADDR", "127.0.0.1:" + std::to_string(port)},
                                      {"TRUSTED_PROXIES", list}});
    ASSERT_EQ(refused.waitExit(kExitTimeout), 1) << refused.describeExit();
    const auto lines = jsonLines(refused.stderrText());
    ASSERT_FALSE(lines.empty()) << refused.stderrText();
    EXPECT_EQ(lines.back().at("level"), "fatal");
    const auto& msg = lines.back().at("msg").as_string();
    EXPECT_NE(std::string_view(msg).find("TRUSTED_PROXIES"), std::string_view::npos) << msg;
  }
}

// A preflight is answered before the limit: it is not counted and passes an exhausted client.
TEST_F(RateLimitTest, PreflightIsNeitherCountedNorRefused) {
  start(kLongWindow);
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
  start(kShortWindow, {{"RATE_LIMITER_ENABLED", "false"}});
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(port));
  for (int i = 0; i < 10 * kLimit; ++i)
    ASSERT_EQ(health(conn).status, 200) << "request " << i + 1;
}

// Every new address opens a window of its own; ending those windows must not take a thread (or
// a timer thread) per address.
TEST_F(RateLimitTest, FloodOfAddressesLeavesTheThreadCountFlat) {
  start(kShortWindow);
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

// A flood of new addresses fills the table up to RATE_LIMITER_MAX_CLIENTS and no further: the
// addresses past it are refused as over their limit, while the clients already in the table
// keep their counts, so none of them gets a fresh window from the flood.
TEST_F(RateLimitTest, FloodOfAddressesStopsAtTheTableBoundAndNoClientEscapes) {
  constexpr int kMaxClients = 256;
  start(kLongWindow, {{"RATE_LIMITER_MAX_CLIENTS", std::to_string(kMaxClients)}});
  const HeaderList exhausted = {{"X-Forwarded-For", "203.0.113.1"}};
  const HeaderList started = {{"X-Forwarded-For", "203.0.113.2"}};
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(port));
  exhaust(conn, exhausted);
  ASSERT_EQ(health(conn, started).status, 200);

  constexpr int kConnections = 4;
  constexpr int kPerConnection = 500;
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection flood;
      if (!flood.connect(port)) {
        ADD_FAILURE() << "connect: " << flood.lastError();
        return;
      }
      for (int i = 0; i < kPerConnection; ++i) {
        const std::string address = "2001:db8:" + std::to_string(c) + "::" + std::to_string(i);
        const int status = health(flood, {{"X-Forwarded-For", address}}).status;
        ++(status == 200 ? admitted : refused);
      }
    });
  }
  for (auto& client : clients)
    client.join();
  RecordProperty("admitted_new_addresses", admitted.load());
  EXPECT_LE(admitted.load(), kMaxClients);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(admitted.load() + refused.load(), kConnections * kPerConnection);

  expectRefused(health(conn, {{"X-Forwarded-For", "2001:db8:ffff::1"}}));
  expectRefused(health(conn, exhausted));
  for (int i = 1; i < kLimit; ++i)
    EXPECT_EQ(health(conn, started).status, 200) << "request " << i + 1;
  expectRefused(health(conn, started));
}

}  // namespace
}  // namespace quorvia::testing
