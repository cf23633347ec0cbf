// The real server with three hundred registrations and a mail service that takes each request and
// never answers: every registration is answered (within its deadline, or refused at once while
// the mail pool is full), and a SIGTERM in the middle ends the waits, rolls their accounts back
// and exits 0. No account is left behind without its mail.

#include <signal.h>

#include <algorithm>
#include <future>
#include <map>

#include "integration/content_fixture.hpp"
#include "support/fake_sendgrid.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRegistrations = 300;
// Longer than any reply may take (the server answers within its 30-second write timeout), so
// that a reply the server dropped shows as a closed connection, not as a client giving up.
constexpr auto kReplyTimeout = 45s;
// The server's graceful stop takes at most 20 seconds; the rest is room for a loaded machine.
constexpr auto kExitTimeout = 30s;
// The mail pool's threads and the places of its queue: at most this many registrations wait on
// the mail service at once; the others are refused with 503.
constexpr int kMailPlaces = 2 * 64;

std::string registration(int i) {
  const std::string name = "silent" + std::to_string(i);
  return R"({"first_name":"S","last_name":"M","username":")" + name + R"(","email":")" + name +
         R"(@example.com","password":"Secret1!"})";
}

// How one registration ended.
struct Outcome {
  int status = 0;            // the last reply's status; 0 when none came
  bool unanswered = false;   // a request was sent and its connection closed without a reply
  bool refusedAt503 = true;  // every 503 carried Retry-After: 1 and the hashing queue's text
};

// Registers, trying again after a second while refused with 503 until retryUntil; then waits for
// the reply however long the server takes. A connection that cannot be made (the server has
// closed its listeners) ends the client.
Outcome registerUntilAnswered(int port, int i, Clock::time_point retryUntil,
                              const std::atomic<bool>& stopRetrying) {
  Outcome outcome;
  for (;;) {
    HttpConnection conn;
    if (!conn.connect(port))
      return outcome;
    const std::string body = registration(i);
    if (!conn.send("POST /v1/authentication/register HTTP/1.1\r\nHost: test\r\nContent-Type: "
                   "application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body)) {
      outcome.unanswered = true;
      return outcome;
    }
    const auto reply = conn.readResponse(kReplyTimeout);
    if (!reply) {
      outcome.unanswered = true;
      return outcome;
    }
    outcome.status = reply->status;
    if (reply->status != 503)
      return outcome;
    outcome.refusedAt503 = outcome.refusedAt503 && reply->header("Retry-After") == "1" &&
                           reply->body == "{\"error\":\"service unavailable, retry after 1\"}\n";
    if (Clock::now() >= retryUntil || stopRetrying.load())
      return outcome;
    std::this_thread::sleep_for(1s);
    if (stopRetrying.load())
      return outcome;
  }
}

std::string inactiveUsers(ContentServer& server) {
  return server.db().queryValue("SELECT count(*) FROM users WHERE NOT is_active").value_or("?");
}

class FaultMailShutdown : public ::testing::Test {
 protected:
  void SetUp() override { sendGrid.setReply(FakeReply::Stall()); }

  // Starts the registrations, each on a thread of its own.
  void registerAll(ContentServer& server, Clock::duration retryFor) {
    const auto retryUntil = Clock::now() + retryFor;
    for (int i = 0; i < kRegistrations; ++i) {
      registering.push_back(
          std::async(std::launch::async, [this, port = server.port(), i, retryUntil] {
            return registerUntilAnswered(port, i, retryUntil, stopRetrying);
          }));
    }
  }

  // Waits for every registration and counts the final statuses; unanswered ones as 0.
  std::map<int, int> outcomes() {
    std::map<int, int> statuses;
    for (auto& one : registering) {
      const Outcome outcome = one.get();
      ++statuses[outcome.unanswered ? 0 : outcome.status];
      refusalsAsDocumented = refusalsAsDocumented && outcome.refusedAt503;
    }
    return statuses;
  }

  static std::string describe(const std::map<int, int>& statuses) {
    std::string text;
    for (const auto& [status, count] : statuses)
      text += std::to_string(status) + ": " + std::to_string(count) + "  ";
    return text;
  }

  FakeSendGrid sendGrid;
  std::vector<std::future<Outcome>> registering;
  bool refusalsAsDocumented = true;
  // Set before the server is stopped: a connection made while it closes its listeners could be
  // reset unanswered.
  std::atomic<bool> stopRetrying{false};
};

// Each registration waits on the mail at most until its deadline (the reply must be written
// within the write timeout), so every one is answered: 500 when its mail could not be sent, 503
// when the mail pool could not take it. The pool never holds more than it can start soon.
TEST_F(FaultMailShutdown, EveryRegistrationIsAnsweredWhileTheMailServiceIsSilent) {
  ContentServer server({{"SENDGRID_BASE_URL", sendGrid.baseURL()}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  registerAll(server, 10s);

  // While they wait, the accounts that wait on mail stay within the mail pool's places.
  int peakWaiting = 0;
  const auto watchUntil = Clock::now() + 20s;
  while (Clock::now() < watchUntil) {
    peakWaiting = std::max(peakWaiting, std::stoi(inactiveUsers(server)));
    std::this_thread::sleep_for(250ms);
  }
  const auto statuses = outcomes();
  RecordProperty("statuses", describe(statuses));
  RecordProperty("peak_waiting", peakWaiting);
  RecordProperty("mail_attempts", static_cast<int>(sendGrid.requestCount()));
  EXPECT_EQ(statuses.count(0), 0u) << describe(statuses);
  for (const auto& [status, count] : statuses)
    EXPECT_TRUE(status == 500 || status == 503) << describe(statuses);
  EXPECT_TRUE(refusalsAsDocumented);
  EXPECT_LE(peakWaiting, kMailPlaces);
  EXPECT_EQ(inactiveUsers(server), "0");
  EXPECT_EQ(server.db().queryValue("SELECT count(*) FROM invitations"), "0");
  EXPECT_TRUE(server.logLines("failed to rollback user creation", 0).empty());
}

// A SIGTERM while registrations wait on the mail service ends their waits: each is answered,
// its account rolled back, and the server exits 0 within its grace. Without a delivered mail no
// inactive account stays.
TEST_F(FaultMailShutdown, ASigtermEndsTheMailWaitsAndRollsTheirAccountsBack) {
  ContentServer server({{"SENDGRID_BASE_URL", sendGrid.baseURL()}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  registerAll(server, 60s);
  // Every mail thread holds a stalled attempt.
  ASSERT_TRUE(sendGrid.waitForRequests(64, 30s)) << sendGrid.requestCount() << " mail attempts";
  const std::string waiting = inactiveUsers(server);

  // Connections on their way are let in first.
  stopRetrying = true;
  std::this_thread::sleep_for(500ms);
  const auto signalled = Clock::now();
  ASSERT_TRUE(server.process().sendSignal(SIGTERM));
  const std::optional<int> status = server.process().waitExit(kExitTimeout);
  const auto took = Clock::now() - signalled;
  const auto statuses = outcomes();
  RecordProperty("waiting_at_sigterm", waiting);
  RecordProperty("statuses", describe(statuses));
  RecordProperty(
      "exit_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(status, 0) << server.process().describeExit() << "\n"
                       << server.process().stderrText().substr(0, 4000);
  EXPECT_EQ(statuses.count(0), 0u) << describe(statuses);
  EXPECT_EQ(inactiveUsers(server), "0") << waiting << " were waiting at the signal";
  EXPECT_EQ(server.db().queryValue("SELECT count(*) FROM invitations"), "0");
  EXPECT_TRUE(server.logLines("failed to rollback user creation", 0).empty());
}

}  // namespace
}  // namespace quorvia::testing::content
