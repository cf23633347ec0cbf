// The server binary end to end: start-up refusals, the health reply and graceful shutdown.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 30s;

Environment baseEnvironment(const TestDatabase& db, int port) {
  return {{"DB_ADDR", db.url()},
          {"BASIC_AUTH_PASSWORD", "metrics-password"},
          {"AUTH_TOKEN_SECRET", "token-secret"},
          {"ADDR", "127.0.0.1:" + std::to_string(port)}};
}

// A member of a log line as text; empty when it is missing or no string.
std::string member(const boost::json::object& line, std::string_view key) {
  const auto* value = line.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Log lines with the given message.
std::vector<boost::json::object> linesWithMessage(const ServerProcess& server,
                                                  std::string_view msg) {
  std::vector<boost::json::object> found;
  for (auto& line : jsonLines(server.stderrText())) {
    if (const auto* m = line.if_contains("msg"); m && m->is_string() && m->get_string() == msg) {
      found.push_back(line);
    }
  }
  return found;
}

// Waits for the last start-up line. The port opens a moment before it is logged, and the log
// reaches the file through a writer thread, so a test that reads the start-up lines, or wants
// the stop lines after them, waits for the line rather than the port.
bool waitUntilListening(ServerProcess& server) {
  return server.waitForStderr("\"server is listening\"", kStartTimeout);
}

// Whether 127.0.0.1:port refuses connections within timeout. Every I/O thread closes its own
// listener at shutdown, so the port refuses once the last of them has done so.
bool refusesConnectionsWithin(int port, std::chrono::milliseconds timeout) {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (canConnect(port)) {
    if (std::chrono::steady_clock::now() >= giveUp)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ServerTest : public ::testing::Test {
 protected:
  TestDatabase db;
  int port = freeTcpPort();
};

struct RefusalCase {
  std::string name;
  std::string variable;              // the setting that is changed
  std::optional<std::string> value;  // nullopt: removed
  std::string fatalMessageHas;
};

TEST_F(ServerTest, RefusesToStartWithoutItsRequiredSettingsOrDatabase) {
  constexpr std::string_view kAddressSecret = "s3cret-in-the-address";
  const int closedPort = freeTcpPort();
  const std::vector<RefusalCase> cases = {
      {"no database address", "DB_ADDR", std::nullopt, "DB_ADDR"},
      {"empty database address", "DB_ADDR", "", "DB_ADDR"},
      {"no metrics password", "BASIC_AUTH_PASSWORD", std::nullopt, "BASIC_AUTH_PASSWORD"},
      {"no token secret", "AUTH_TOKEN_SECRET", std::nullopt, "AUTH_TOKEN_SECRET"},
      {"empty token secret", "AUTH_TOKEN_SECRET", "", "AUTH_TOKEN_SECRET"},
      {"database not listening", "DB_ADDR",
       "postgres://postgres@127.0.0.1:" + std::to_string(closedPort) + "/x?sslmode=disable",
       "Connection refused"},
      // Named, and without its text: the address may hold a password.
      {"database address that does not parse", "DB_ADDR",
       "postgres://quorvia:" + std::string(kAddressSecret) + "@[::1/quorvia", "DB_ADDR"},
      {"database address that is no URL", "DB_ADDR", "quorvia-db " + std::string(kAddressSecret),
       "DB_ADDR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = baseEnvironment(db, port);
    if (c.value) {
      env[c.variable] = *c.value;
    } else {
      env.erase(c.variable);
    }
    ServerProcess server(env);
    const auto status = server.waitExit(kExitTimeout);
    ASSERT_TRUE(status) << "the server did not stop";
    EXPECT_EQ(*status, 1) << server.describeExit();
    EXPECT_FALSE(canConnect(port)) << "no port may be opened";
    const auto lines = jsonLines(server.stderrText());
    ASSERT_EQ(lines.size(), 1u) << server.stderrText();
    EXPECT_EQ(member(lines[0], "level"), "fatal");
    EXPECT_NE(member(lines[0], "msg").find(c.fatalMessageHas), std::string::npos)
        << member(lines[0], "msg");
    EXPECT_EQ(server.stderrText().find(kAddressSecret), std::string::npos) << server.stderrText();
  }
}

TEST_F(ServerTest, HealthReplyNamesTheEnvironment) {
  for (const std::string env : {"", "production"}) {
    SCOPED_TRACE(env);
    auto settings = baseEnvironment(db, port);
    if (!env.empty())
      settings["ENV"] = env;
    ServerProcess server(settings);
    ASSERT_TRUE(waitUntilListening(server)) << server.stderrText();

    const auto reply = request(port, "GET", "/v1/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, R"({"data":{"env":")" + (env.empty() ? "development" : env) +
                              R"(","status":"ok","version":"1.0.2"}})" + "\n");

    const auto started = linesWithMessage(server, "server has started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(member(started[0], "addr"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(linesWithMessage(server, "database connection established").size(), 1u);

    server.sendSignal(SIGTERM);
    ASSERT_EQ(server.waitExit(kExitTimeout), 0) << server.describeExit();
  }
}

TEST_F(ServerTest, StopSignalsEndServingCleanly) {
  const std::vector<std::pair<int, std::string>> signals = {{SIGTERM, "terminated"},
                                                            {SIGINT, "interrupt"}};
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    ServerProcess server(baseEnvironment(db, port));
    ASSERT_TRUE(waitUntilListening(server)) << server.stderrText();
    server.sendSignal(signal);
    ASSERT_EQ(server.waitExit(kExitTimeout), 0) << server.describeExit() << server.stderrText();

    const auto lines = jsonLines(server.stderrText());
    ASSERT_GE(lines.size(), 2u);
    const auto& shutting = lines[lines.size() - 2];
    EXPECT_EQ(member(shutting, "msg"), "shutting down server");
    EXPECT_EQ(member(shutting, "signal"), name);
    EXPECT_EQ(member(lines.back(), "msg"), "server has been shutdown");
  }
}

// A request that is being received when the signal comes is still answered, a second signal
// changes nothing, and new connections are refused meanwhile.
TEST_F(ServerTest, RequestInFlightAtShutdownIsAnswered) {
  ServerProcess server(baseEnvironment(db, port));
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();

  HttpConnection inFlight;
  ASSERT_TRUE(inFlight.connect(port));
  ASSERT_TRUE(inFlight.send("GET /v1/health HTTP/1.1\r\nHost: test\r\n"));
  HttpConnection idle;
  ASSERT_TRUE(idle.connect(port));
  ASSERT_TRUE(idle.send("GET /v1/health HTTP/1.1\r\nHost: test\r\n\r\n"));
  ASSERT_TRUE(idle.readResponse());

  server.sendSignal(SIGINT);
  ASSERT_TRUE(server.waitForStderr("shutting down server", 10s));
  server.sendSignal(SIGINT);
  EXPECT_TRUE(idle.closedByPeer(5s)) << "an idle connection is closed at shutdown";
  EXPECT_TRUE(refusesConnectionsWithin(port, 5s)) << "new connections are refused";
  EXPECT_TRUE(server.running()) << server.describeExit();

  ASSERT_TRUE(inFlight.send("\r\n"));
  const auto reply = inFlight.readResponse();
  ASSERT_TRUE(reply) << inFlight.lastError();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Connection"), "close");
  ASSERT_EQ(server.waitExit(kExitTimeout), 0) << server.describeExit();
  EXPECT_EQ(linesWithMessage(server, "server has been shutdown").size(), 1u);
}

// A server that could not listen on its address: it has logged its start line, then ended with
// the listen error as a plain line and status 1.
void expectListenFailure(ServerProcess& server, int port) {
  const auto status = server.waitExit(kExitTimeout);
  ASSERT_EQ(status, 1) << server.describeExit();
  EXPECT_EQ(linesWithMessage(server, "server has started").size(), 1u);
  const auto err = server.stderrText();
  EXPECT_NE(err.find("listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
}

// Listening fails after the start line: the error is a plain line and the status 1.
TEST_F(ServerTest, PortInUseEndsWithStatusOne) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ServerProcess server(baseEnvironment(db, port));
  expectListenFailure(server, port);
  ::close(holder);
}

// A second server started on the address of a running one, by the same user, cannot share the
// port: it fails as on any port in use, and every later connection reaches the first server.
TEST_F(ServerTest, SecondServerOnTheSameAddressFailsAndTheFirstKeepsEveryConnection) {
  // The limiter off: the connections come from one host, past its request limit.
  auto settings = baseEnvironment(db, port);
  settings["RATE_LIMITER_ENABLED"] = "false";
  ServerProcess first(settings);
  ASSERT_TRUE(first.waitForPort(port, kStartTimeout)) << first.stderrText();
  ServerProcess second(baseEnvironment(db, port));
  expectListenFailure(second, port);

  // Each request on a connection of its own, so that each is a new accept; the first server's
  // access log must show every one of them.
  constexpr int kConnections = 64;
  for (int i = 0; i < kConnections; ++i) {
    const auto reply = request(port, "GET", "/v1/health?connection=" + std::to_string(i));
    EXPECT_EQ(reply.status, 200) << i;
  }
  const auto lastTarget = "/v1/health?connection=" + std::to_string(kConnections - 1) + " ";
  ASSERT_TRUE(first.waitForStdout(lastTarget, 10s)) << first.stdoutText();
  const std::string log = first.stdoutText();
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_NE(log.find("/v1/health?connection=" + std::to_string(i) + " "), std::string::npos)
        << "connection " << i << " did not reach the first server";
  }
  EXPECT_TRUE(first.running()) << first.describeExit();
  first.sendSignal(SIGTERM);
  EXPECT_EQ(first.waitExit(kExitTimeout), 0) << first.describeExit();
}

}  // namespace
}  // namespace quorvia::testing
