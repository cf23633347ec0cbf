// The real server with a mail service that takes each request and never answers: every mail
// attempt ends at the per-attempt time limit, and the requests that mail fail as documented
// while the server keeps serving everyone else.

#include <future>
#include <map>
#include <utility>

#include "integration/content_fixture.hpp"
#include "support/fake_sendgrid.hpp"

namespace quorvia::testing::content {
namespace {

// The mailer's own limits: each attempt may take 6 seconds, and after the n-th failure it waits
// n seconds; three attempts in all, 24 seconds, which the server's 30-second write timeout
// leaves room for.
constexpr auto kAttemptLimit = 6s;
constexpr std::size_t kAttempts = 3;
// Longer than the write timeout, so a reply that came too late would show as a closed
// connection rather than as a client that gave up.
constexpr auto kMailingTimeout = 45s;

TEST(FaultMail, ASilentMailServiceFailsEachMailAfterItsTimedOutAttempts) {
  FakeSendGrid sendGrid;
  sendGrid.setReply(FakeReply::Stall());
  ContentServer server({{"SENDGRID_BASE_URL", sendGrid.baseURL()}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  const std::int64_t ada = insertUser(server.db(), "ada");
  const auto json = HeaderList{{"Content-Type", "application/json"}};

  // A registration and a reset request mail at the same time. Each notes how long its reply
  // took: the server's write timeout runs from the end of the request header, so this is at
  // least the server's part of it.
  using Clock = std::chrono::steady_clock;
  const auto timed = [](auto call) {
    const auto start = Clock::now();
    HttpResponse reply = call();
    return std::make_pair(std::move(reply), Clock::now() - start);
  };
  auto registration = std::async(std::launch::async, [&] {
    return timed([&] {
      return request(server.port(), "POST", "/v1/authentication/register",
                     R"({"first_name":"Bob","last_name":"B","username":"bob",)"
                     R"("email":"bob@example.com","password":"Secret1!"})",
                     json, kMailingTimeout);
    });
  });
  auto reset = std::async(std::launch::async, [&] {
    return timed([&] {
      return request(server.port(), "POST", "/v1/authentication/forgot-password",
                     R"({"email":"ada@example.com"})", json, kMailingTimeout);
    });
  });

  // While both wait for the mail service, the server serves others.
  ASSERT_TRUE(sendGrid.waitForRequests(2, 20s));
  EXPECT_EQ(request(server.port(), "GET", "/v1/health").status, 200);
  EXPECT_EQ(server.call("GET", "/v1/users/me", ada).status, 200);

  // Both failures are heard within the write timeout: a later reply would have been lost, and
  // the client would have seen the connection close instead.
  const auto [registered, registrationTook] = registration.get();
  const auto [requested, resetTook] = reset.get();
  for (const HttpResponse* reply : {&registered, &requested}) {
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "{\"error\":\"internal server error\"}\n");
  }
  const auto milliseconds = [](Clock::duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  RecordProperty("registration_reply_ms", milliseconds(registrationTook));
  RecordProperty("reset_reply_ms", milliseconds(resetTook));
  ASSERT_EQ(sendGrid.requestCount(), 2 * kAttempts);

  // Each attempt was given up at its limit, and the next one began after the wait.
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> attempts;
  for (const RecordedRequest& mail : sendGrid.requests())
    attempts[mail.body.find("bob@example.com") != std::string::npos ? "bob" : "ada"].push_back(
        mail.receivedAt);
  // The fake sees a request once its body has arrived, after the client's clock for that
  // attempt started; on two busy cores, with the server and the test around it, that may be
  // some hundreds of milliseconds later for one attempt than for the next, so two arrivals may
  // be that much closer than limit + wait. Half a second still tells a wait of n seconds from
  // none, and an attempt cut before its limit from one given up at it.
  const auto arrivalJitter = std::chrono::milliseconds(500);
  for (const auto& [who, times] : attempts) {
    SCOPED_TRACE(who);
    ASSERT_EQ(times.size(), kAttempts);
    for (std::size_t n = 1; n < kAttempts; ++n)
      EXPECT_GE(times[n] - times[n - 1], kAttemptLimit + std::chrono::seconds(n) - arrivalJitter);
  }

  // The registration was undone; the reset request stays, as documented.
  EXPECT_EQ(server.db().queryValue("SELECT count(*) FROM users WHERE username = 'bob'"), "0");
  EXPECT_EQ(server.db().queryValue("SELECT count(*) FROM invitations"), "0");
  EXPECT_EQ(server.db().queryValue("SELECT count(*) FROM password_reset_requests WHERE user_id = "
                                   "$1::bigint",
                                   {std::to_string(ada)}),
            "1");
  const std::string failure = server.logError("failed to send welcome email", 1);
  EXPECT_TRUE(failure.starts_with("failed to send the email after 3 attempts, error: ")) << failure;
  EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
  EXPECT_TRUE(server.logLines("failed to rollback user creation", 0).empty());
  EXPECT_EQ(server.logLines("internal server error", 2).size(), 2u);

  // A mail service that answers again is used at once.
  sendGrid.setReply(FakeReply::Accepted());
  const HttpResponse again = request(server.port(), "POST", "/v1/authentication/forgot-password",
                                     R"({"email":"ada@example.com"})", json);
  EXPECT_EQ(again.status, 201) << again.body;
}

}  // namespace
}  // namespace quorvia::testing::content
