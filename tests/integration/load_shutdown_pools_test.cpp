// SIGTERM while the real server's pools hold work: log-ins wait in bcrypt's queue and password
// resets, hashed already, wait in the database for a row lock. The server answers every
// request it took, lets no pool thread touch an I/O thread's context after it is gone (the
// debug build's AddressSanitizer would end it with status 1 then) and ends with status 0.

#include <csignal>
#include <future>

#include "integration/content_fixture.hpp"
#include "support/sql_session.hpp"
#include "util/crypto.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLogIns = 24;
constexpr int kResets = 4;
constexpr auto kExitTimeout = 30s;

std::string postText(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(LoadShutdownPools, SigtermWithLogInsInTheCpuPoolAndResetsInTheDatabaseExitsCleanly) {
  ContentServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  insertUser(server.db(), "alice");
  std::vector<std::string> tokens;
  for (int i = 0; i < kResets; ++i)
    tokens.push_back(
        insertResetRequest(server.db(), insertUser(server.db(), "resetter" + std::to_string(i))));

  // The resets hash, then wait on the rows of their users, which the test holds.
  SqlSession locker(server.db().url());
  SqlSession watcher(server.db().url());
  ASSERT_TRUE(locker.exec("BEGIN"));
  ASSERT_TRUE(locker.exec("SELECT id FROM users WHERE username LIKE 'resetter%' FOR UPDATE"));
  const std::string resetBody =
      R"({"new_password":"NewSecret1!","new_password_confirmation":"NewSecret1!"})";
  std::vector<HttpConnection> resets(kResets);
  for (int i = 0; i < kResets; ++i) {
    ASSERT_TRUE(resets[i].connect(server.port()));
    ASSERT_TRUE(resets[i].send(
        "PUT /v1/users/reset-password/" + tokens[i] +
        " HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(resetBody.size()) + "\r\n\r\n" + resetBody));
  }
  const auto giveUp = Clock::now() + 20s;
  std::optional<std::string> blocked;
  while (blocked != std::to_string(kResets) && Clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
    blocked = watcher.queryValue(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'");
  }
  ASSERT_EQ(blocked, std::to_string(kResets));

  // More log-ins than bcrypt's queue holds on one core, then the signal while they wait.
  std::vector<HttpConnection> logIns(kLogIns);
  const std::string logIn = postText("/v1/authentication/token",
                                     R"({"email":"alice@example.com","password":"wrong-pass"})");
  for (auto& conn : logIns) {
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send(logIn));
  }
  ASSERT_TRUE(server.process().sendSignal(SIGTERM));
  ASSERT_TRUE(server.process().waitForStderr("shutting down server", 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.process().running()) << "the stop did not wait for the requests";
  ASSERT_TRUE(locker.exec("COMMIT"));

  // Each log-in was compared (401) or refused at the door (503); none was left unanswered.
  int compared = 0;
  for (auto& conn : logIns) {
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_TRUE(reply->status == 401 || reply->status == 503) << reply->status << reply->body;
    compared += reply->status == 401;
  }
  EXPECT_GT(compared, 0);
  for (auto& conn : resets) {
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->status, 204) << reply->body;
  }
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit() << "\n"
                                                        << server.process().stderrText();
  EXPECT_EQ(server.process().stderrText().find("AddressSanitizer"), std::string::npos);
  EXPECT_TRUE(server.process().waitForStderr("server has been shutdown", 1s));
  EXPECT_EQ(server.db().queryValue("SELECT count(*) FROM password_reset_requests"), "0");
}

}  // namespace
}  // namespace quorvia::testing::content
