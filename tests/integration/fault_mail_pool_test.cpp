// The real server with the cache on and a mail service that takes each request and never
// answers: a hundred registrations hold their mail attempts open, and the authenticated reads,
// which go through the cache, stay quick meanwhile, since mail waits on threads of its own.

#include <algorithm>
#include <future>

#include "integration/content_fixture.hpp"
#include "support/fake_sendgrid.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRegistrations = 100;
// More stalled mail attempts than the blocking pool has threads (64), so that mail sharing
// them would leave the cache none.
constexpr std::size_t kStalledAttempts = 70;
constexpr auto kReadsFor = 5s;
constexpr auto kReadP99 = 50ms;

std::string registration(int i) {
  const std::string name = "mailer" + std::to_string(i);
  return R"({"first_name":"M","last_name":"L","username":")" + name + R"(","email":")" + name +
         R"(@example.com","password":"Secret1!"})";
}

TEST(FaultMailPool, ASilentMailServiceDoesNotSlowCachedReads) {
  FakeSendGrid sendGrid;
  sendGrid.setReply(FakeReply::Stall());
  ContentServer server({{"SENDGRID_BASE_URL", sendGrid.baseURL()},
                        {"REDIS_ENABLED", "true"},
                        {"REDIS_ADDR", testServers().redisAddr}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  const std::int64_t reader = insertUser(server.db(), "reader");
  const HeaderList auth = bearer(accessToken(reader));
  ASSERT_EQ(request(server.port(), "GET", "/v1/users/me", {}, auth).status, 200);  // cached now

  // The registrations hash their passwords first (a 503 while bcrypt's queue is full is tried
  // again), then wait on the mail service until the server gives up on them; the test does not
  // wait for that.
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> registering;
  for (int i = 0; i < kRegistrations; ++i) {
    registering.push_back(std::async(std::launch::async, [&server, &stop, i] {
      while (!stop.load()) {
        HttpConnection conn;
        if (!conn.connect(server.port()))
          return;
        const std::string body = registration(i);
        if (!conn.send("POST /v1/authentication/register HTTP/1.1\r\nHost: test\r\nContent-Type: "
                       "application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body))
          return;
        // Answered at once only when refused; otherwise the mail holds the reply.
        const auto reply = conn.readResponse(2s);
        if (!reply || reply->status != 503) {
          while (!stop.load() && !conn.closedByPeer(100ms)) {
          }
          return;
        }
        std::this_thread::sleep_for(1s);
      }
    }));
  }
  ASSERT_TRUE(sendGrid.waitForRequests(kStalledAttempts, 30s))
      << sendGrid.requestCount() << " mail attempts";

  std::vector<Clock::duration> latencies;
  std::vector<int> unexpected;
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(server.port()));
  const std::string read =
      "GET /v1/users/me HTTP/1.1\r\nHost: test\r\nAuthorization: " + auth.front().second +
      "\r\n\r\n";
  const auto until = Clock::now() + kReadsFor;
  while (Clock::now() < until) {
    const auto sent = Clock::now();
    std::optional<HttpResponse> reply;
    if (conn.send(read))
      reply = conn.readResponse();
    latencies.push_back(Clock::now() - sent);
    if (!reply || reply->status != 200) {
      unexpected.push_back(reply ? reply->status : 0);
      ASSERT_TRUE(conn.connect(server.port()));
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t stalled = sendGrid.requestCount();
  stop = true;
  for (auto& one : registering)
    one.get();

  std::sort(latencies.begin(), latencies.end());
  const auto p99 = latencies[(latencies.size() - 1) * 99 / 100];
  RecordProperty("reads", static_cast<int>(latencies.size()));
  RecordProperty(
      "read_p99_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(p99).count()));
  RecordProperty("mail_attempts_open", static_cast<int>(stalled));
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_LT(p99, kReadP99) << "p99 of the cached reads "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(p99).count()
                           << " ms with " << stalled << " mail attempts open";
}

}  // namespace
}  // namespace quorvia::testing::content
