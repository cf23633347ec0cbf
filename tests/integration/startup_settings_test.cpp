// What the server binary says about its settings at start: a value that does not parse is
// replaced by its default with a warning that names it, and the address it actually listens on
// is logged once the listener is bound.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.hpp"
#include "util/base64.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 30s;
constexpr std::string_view kIgnoredMessage = "setting does not parse, default used";
constexpr std::string_view kListeningMessage = "server is listening";

Environment baseEnvironment(const TestDatabase& db) {
  return {{"DB_ADDR", db.url()},
          {"BASIC_AUTH_PASSWORD", "metrics-password"},
          {"AUTH_TOKEN_SECRET", "token-secret"}};
}

std::string member(const boost::json::object& line, std::string_view key) {
  const auto* value = line.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::vector<boost::json::object> linesWithMessage(const std::string& stderrText,
                                                  std::string_view msg) {
  std::vector<boost::json::object> found;
  for (auto& line : jsonLines(stderrText)) {
    if (member(line, "msg") == msg)
      found.push_back(line);
  }
  return found;
}

// The log lines with msg once there is one, or none after timeout; a line whose message is in
// the file may still lack its end for a moment.
std::vector<boost::json::object> waitForLinesWithMessage(ServerProcess& server,
                                                         std::string_view msg,
                                                         std::chrono::milliseconds timeout) {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lines = linesWithMessage(server.stderrText(), msg);
    if (!lines.empty() || std::chrono::steady_clock::now() >= giveUp || !server.running())
      return lines;
    std::this_thread::sleep_for(20ms);
  }
}

void stop(ServerProcess& server) {
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitExit(kExitTimeout), 0) << server.describeExit();
}

class StartupSettings : public ::testing::Test {
 protected:
  TestDatabase db;
};

// Every kind of reader in one start: each value that does not parse gets one warn line with the
// variable, the text and the default, and the default is what the server then uses; values
// that parse, odd as they look, get none.
TEST_F(StartupSettings, ValueThatDoesNotParseIsWarnedOfAndReplacedByItsDefault) {
  struct Case {
    std::string variable;
    std::string value;
    std::optional<std::string> defaultUsed;  // nullopt: the value parses, no warning
  };
  const std::vector<Case> cases = {
      {"AUTH_TOKEN_EXP", "abc", "24h"},
      {"DB_MAX_OPEN_CONNS", "abc", "30"},
      {"DB_MAX_IDLE_TIME", "15", "15m"},  // a number without a unit
      {"REDIS_DB", " 1", "0"},            // a leading space
      {"REDIS_ENABLED", "yes", "false"},
      {"RATE_LIMITER_ENABLED", "", "true"},  // empty is no boolean
      {"RATE_LIMITER_REQS_COUNT", "+15", std::nullopt},
      {"RATE_LIMITER_TIME_FRAME", "1h30m", std::nullopt},
      {"AUTH_TOKEN_ISS", "abc", std::nullopt},  // text settings take any value
  };
  const int port = freeTcpPort();
  auto env = baseEnvironment(db);
  env["ADDR"] = "127.0.0.1:" + std::to_string(port);
  for (const auto& c : cases)
    env[c.variable] = c.value;
  ServerProcess server(env);
  // The warnings come before the listening line, which reaches the file after the port opens.
  ASSERT_FALSE(waitForLinesWithMessage(server, kListeningMessage, kStartTimeout).empty())
      << server.stderrText();

  const auto warnings = linesWithMessage(server.stderrText(), kIgnoredMessage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    std::vector<boost::json::object> mine;
    for (const auto& line : warnings) {
      if (member(line, "variable") == c.variable)
        mine.push_back(line);
    }
    if (!c.defaultUsed) {
      EXPECT_TRUE(mine.empty()) << server.stderrText();
      continue;
    }
    ASSERT_EQ(mine.size(), 1u) << server.stderrText();
    EXPECT_EQ(member(mine[0], "level"), "warn");
    ASSERT_TRUE(mine[0].contains("value"));
    EXPECT_EQ(member(mine[0], "value"), c.value);
    EXPECT_EQ(member(mine[0], "default"), *c.defaultUsed);
  }

  // The default is what the pool was opened with.
  const auto vars =
      request(port, "GET", "/v1/debug/vars", {},
              {{"Authorization", "Basic " + util::base64Encode("admin:metrics-password")}});
  ASSERT_EQ(vars.status, 200) << vars.body;
  const auto doc = parseJson(vars.body);
  ASSERT_TRUE(doc && doc->is_object()) << vars.body;
  EXPECT_EQ(doc->at("database").at("MaxOpenConnections"), 30);
  stop(server);
}

// The listen line names the bound address, so a port left to the system (":0") can be found.
TEST_F(StartupSettings, ListeningLineNamesTheAddressActuallyBound) {
  struct Case {
    std::string addr;
    std::string boundHost;  // what the line shows before ":<port>"
  };
  for (const auto& c : {Case{"127.0.0.1:0", "127.0.0.1"}, Case{":0", "[::]"}}) {
    SCOPED_TRACE(c.addr);
    auto env = baseEnvironment(db);
    env["ADDR"] = c.addr;
    ServerProcess server(env);
    const auto lines = waitForLinesWithMessage(server, kListeningMessage, kStartTimeout);
    ASSERT_EQ(lines.size(), 1u) << server.stderrText();
    EXPECT_EQ(member(lines[0], "level"), "info");
    const std::string bound = member(lines[0], "addr");
    const std::string prefix = c.boundHost + ":";
    ASSERT_TRUE(bound.starts_with(prefix)) << bound;
    const int port = std::stoi(bound.substr(prefix.size()));
    EXPECT_GT(port, 0) << bound;
    const auto health = request(port, "GET", "/v1/health");
    EXPECT_EQ(health.status, 200) << "nothing of ours answers on " << bound;
    stop(server);
  }
}

}  // namespace
}  // namespace quorvia::testing
