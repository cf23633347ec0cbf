// Send against a fake mail-send endpoint: the request on the wire, the attempts and their waits.

#include "mailer/sendgrid.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <stop_token>
#include <thread>

#include "support/fake_sendgrid.hpp"
#include "support/tcp.hpp"

namespace quorvia::mailer {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSendGrid;

// The first test expects this key after "Bearer ", and the give-up test searches error texts for
// it, so it must be a string that no ordinary message would contain.
constexpr std::string_view kApiKey = "SG.test-key-never-shown";
// The tests compute their lower bounds from this unit, so the waits of 1, 2 and 3 units are 20, 40
// and 60 ms here, and a change carries through to the bounds.
constexpr auto kWaitUnit = 20ms;

// The user name carries markup so that a test can tell the escaped HTML body from the raw JSON
// name. The static lifetime lets the reference serve as a default argument and outlive any Send
// that uses it.
const TemplateData& invitation() {
  static const TemplateData data{{"ServiceName", "Quorvia_App"},
                                 {"Username", "<b>bob</b>"},
                                 {"ActivationURL", "http://localhost:5173/confirm/abc"}};
  return data;
}

// GoogleTest builds a new fixture for each test, so recorded requests, queued replies and counts
// never carry over between tests. Within one test they do add up, which is why the loops below
// clear the requests.
class SendGridSend : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no mail is tried when the global
  // set-up reports an error.
  void SetUp() override { ASSERT_FALSE(globalInit()); }

  // Short waits and limits so the failure paths take well under a second.
  std::shared_ptr<SendGridMailer> mailer(std::string baseURL,
                                         std::string fromEmail = "noreply@x.io") {
    SendGridOptions options;
    options.retryWaitUnit = kWaitUnit;
    // This limit is what ends an attempt whose peer accepts the request and then stays silent.
    options.attemptTimeout = 300ms;
    options.connectTimeout = 300ms;
    return NewSendGrid(std::string(kApiKey), std::move(fromEmail), std::move(baseURL), pool_,
                       options);
  }

  // Runs one Send to completion on an I/O context of the test's own thread.
  SendResult send(Client& client, std::string templateFile = std::string(kUserActivationTemplate),
                  bool sandbox = true, const TemplateData& data = invitation()) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io,
        client.Send(std::move(templateFile), "<b>bob</b>", "bob@example.com", data, sandbox, {}),
        boost::asio::use_future);
    // run() returns once the coroutine has finished, so get() below does not block, and an
    // exception thrown inside Send surfaces there. The client and data references therefore stay
    // valid for the whole Send.
    io.run();
    return done.get();
  }

  // Declared before the fake server and so destroyed after it. The clients are locals of the test
  // bodies, so they release their hold before the pool goes away.
  util::WorkPool pool_{2};
  FakeSendGrid sendGrid_;
};

TEST_F(SendGridSend, PostsTheMailOnceWhenAccepted) {
  auto client = mailer(sendGrid_.baseURL() + "/");  // a trailing slash adds no empty segment
  const SendResult result = send(*client);
  EXPECT_EQ(result.status, 202);
  EXPECT_FALSE(result.error) << result.error.text();

  const auto requests = sendGrid_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v3/mail/send");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kApiKey));
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to larger POST bodies by itself. Comparing with nullopt
  // demands that the header is absent, not merely empty.
  EXPECT_EQ(request.header("Expect"), std::nullopt);

  const boost::json::value mail = request.json();
  ASSERT_TRUE(mail.is_object());
  const auto& object = mail.as_object();
  // Boost.JSON keeps members in insertion order but ignores order when it compares objects, so the
  // keys are collected into a vector to pin both the set of members and their order on the wire.
  std::vector<std::string> keys;
  for (const auto& member : object)
    keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "subject", "personalizations", "content",
                                            "mail_settings"}));
  EXPECT_EQ(object.at("from"),
            boost::json::parse(R"({"name":"Quorvia API","email":"noreply@x.io"})"));
  // The space at each end belongs to the expected subject; the comparison is exact.
  EXPECT_EQ(object.at("subject"), " Finish Registration with Quorvia_App ");
  // The name stays raw here because JSON needs no HTML escaping; only the body below must show it
  // as &lt;b&gt;.
  EXPECT_EQ(object.at("personalizations"),
            boost::json::parse(R"([{"to":[{"name":"<b>bob</b>","email":"bob@example.com"}]}])"));
  const auto& content = object.at("content").as_array();
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].at("type"), "text/html");
  const std::string_view html = content[0].at("value").as_string();
  EXPECT_NE(html.find("Hi &lt;b&gt;bob&lt;/b&gt;,"), std::string_view::npos) << html;
  EXPECT_NE(html.find(R"(<a href="http://localhost:5173/confirm/abc">)"), std::string_view::npos)
      << html;
  EXPECT_EQ(object.at("mail_settings"), boost::json::parse(R"({"sandbox_mode":{"enable":true}})"));
}

TEST_F(SendGridSend, SandboxOffAndNoSenderAddress) {
  // With an empty sender address the "email" member must be left out of "from" altogether, not
  // sent as an empty string.
  auto client = mailer(sendGrid_.baseURL(), "");
  const SendResult result =
      send(*client, std::string(kForgotPasswordTemplate), false,
           {{"Username", "bob"}, {"ServiceName", "Quorvia_App"}, {"UpdateURL", "http://u/r/1"}});
  ASSERT_EQ(result.status, 202) << result.error.text();
  const auto requests = sendGrid_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto mail = requests[0].json();
  EXPECT_EQ(mail.at("from"), boost::json::parse(R"({"name":"Quorvia API"})"));
  EXPECT_EQ(mail.at("subject"), " Reset Your Password - Quorvia_App ");
  // Turning the sandbox off is sent as an explicit false, so the member must exist; at() throws if
  // it does not.
  EXPECT_EQ(mail.at("mail_settings").at("sandbox_mode").at("enable"), false);
}

TEST_F(SendGridSend, ErrorStatusesAreReturnedWithoutRetry) {
  auto client = mailer(sendGrid_.baseURL());
  // Server errors such as 500 and 503 are included because they are the ones a retry might be
  // expected for. One client serves all four statuses, so its counts add up over the loop.
  for (const int status : {400, 401, 500, 503}) {
    sendGrid_.clearRequests();
    sendGrid_.setReply(FakeReply::Status(status));
    const SendResult result = send(*client);
    EXPECT_EQ(result.status, status);
    EXPECT_FALSE(result.error) << result.error.text();
    EXPECT_EQ(sendGrid_.requestCount(), 1u) << status;
  }
  // An answer of any status is a delivered attempt, not a failure.
  const MailCounts counts = client->counts();
  EXPECT_EQ(counts.attempts, 4u);
  EXPECT_EQ(counts.retries, 0u);
  EXPECT_EQ(counts.failures, 0u);
}

TEST_F(SendGridSend, RetriesAFailedAttempt) {
  // The first attempt loses its connection, the second runs into the 300 ms attempt limit, and
  // with the queue used up the third gets the server's standing reply, a 202.
  sendGrid_.queueReplies({FakeReply::Drop(), FakeReply::Stall()});
  auto client = mailer(sendGrid_.baseURL());
  const SendResult result = send(*client);
  EXPECT_EQ(result.status, 202);
  EXPECT_FALSE(result.error) << result.error.text();
  const auto requests = sendGrid_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, requests[2].body);  // every attempt sends the same mail
  const MailCounts counts = client->counts();
  EXPECT_EQ(counts.attempts, 3u);
  // Retries count the attempts after the first, so three attempts make two. A mail that gets
  // through in the end adds nothing to the failures.
  EXPECT_EQ(counts.retries, 2u);
  EXPECT_EQ(counts.failures, 0u);
}

// Every attempt fails: three attempts, waits of 1, 2 and 3 units after them, then the error.
TEST_F(SendGridSend, GivesUpAfterThreeFailedAttempts) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* reason;  // part of libcurl's text for the last failure
  };
  const std::vector<Case> cases = {
      {"connection dropped", FakeReply::Drop(), "Empty reply from server"},
      {"peer stalls", FakeReply::Stall(), "timed out"},
      {"body cut short", FakeReply::Truncated(), "transfer closed"},
  };
  // The cases share one client, so the totals at the end are 9 attempts, 6 retries and 3 failures:
  // a failure is a mail given up, not a failed attempt.
  auto client = mailer(sendGrid_.baseURL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendGrid_.clearRequests();
    sendGrid_.setReply(c.reply);
    const SendResult result = send(*client);
    // Taken right after Send returns, so that the wait following the last attempt can be measured
    // too.
    const auto returned = std::chrono::steady_clock::now();

    EXPECT_EQ(result.status, -1);
    const std::string prefix = "failed to send the email after 3 attempts, error: POST " +
                               sendGrid_.baseURL() + "/v3/mail/send: ";
    EXPECT_TRUE(result.error.text().starts_with(prefix)) << result.error.text();
    EXPECT_NE(result.error.text().find(c.reason), std::string::npos) << result.error.text();
    // The error text may end up in logs, so it must not contain the API key.
    EXPECT_EQ(result.error.text().find(kApiKey), std::string::npos);

    const auto requests = sendGrid_.requests();
    // Fatal, because the lines below index up to the third request.
    ASSERT_EQ(requests.size(), 3u);
    // Lower bounds only: a timer never ends early, but a loaded machine may be slow.
    EXPECT_GE(requests[1].receivedAt - requests[0].receivedAt, 1 * kWaitUnit);
    EXPECT_GE(requests[2].receivedAt - requests[1].receivedAt, 2 * kWaitUnit);
    // Send waits even after the last failure: at least 3 units, 60 ms, pass between the third
    // request and its return.
    EXPECT_GE(returned - requests[2].receivedAt, 3 * kWaitUnit);
  }
  const MailCounts counts = client->counts();
  EXPECT_EQ(counts.attempts, 3 * cases.size());
  EXPECT_EQ(counts.retries, 2 * cases.size());
  EXPECT_EQ(counts.failures, cases.size());
}

// A caller that stops waiting ends the mail, whether an attempt is under way (it is cut short)
// or Send waits between attempts: at the wait's deadline, or at a stop requested from another
// thread. No later attempt is made.
TEST_F(SendGridSend, GivesUpWhenTheCallerStopsWaiting) {
  // All limits are 20 s, far above the 5 s bound checked below, so a Send that ignored the
  // caller's wait would fail that check.
  SendGridOptions slow;  // nothing would end before the test's bound but the caller's wait
  slow.retryWaitUnit = 20s;
  slow.attemptTimeout = 20s;
  slow.connectTimeout = 20s;
  auto client = NewSendGrid(std::string(kApiKey), "noreply@x.io", sendGrid_.baseURL(), pool_, slow);
  struct Case {
    std::string name;
    FakeReply first;                 // the reply to the first attempt; every later one stalls
    bool byDeadline;                 // else by a stop
    std::chrono::milliseconds when;  // after the start; negative: stopped before
    std::size_t requests;
  };
  // Each failure path is paired with both ways of giving up. In the last case the queued reply is
  // an acceptance, so a request made in spite of the stop would show as status 202 instead of -1.
  const Case cases[] = {
      {"deadline during an attempt", FakeReply::Stall(), true, 300ms, 1},
      {"stop during an attempt", FakeReply::Stall(), false, 300ms, 1},
      {"deadline during the wait after a failure", FakeReply::Drop(), true, 300ms, 1},
      {"stop during the wait after a failure", FakeReply::Drop(), false, 300ms, 1},
      {"stopped before", FakeReply::Accepted(), false, -1ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendGrid_.clearRequests();
    sendGrid_.setReply(FakeReply::Stall());
    sendGrid_.queueReplies({c.first});
    std::stop_source stop;
    MailWait wait;
    const auto started = std::chrono::steady_clock::now();
    // In the stop cases no deadline is set, so only the stop can end the wait.
    if (c.byDeadline)
      wait.deadline = started + c.when;
    wait.stop = stop.get_token();
    // Requested before the coroutine is spawned, so Send starts with a token that is already
    // stopped.
    if (c.when < 0ms)
      stop.request_stop();
    // The thread is started in every case and does nothing for a deadline or an early stop, which
    // lets the join below be unconditional.
    std::thread stopper([&] {
      if (!c.byDeadline && c.when >= 0ms) {
        std::this_thread::sleep_for(c.when);
        stop.request_stop();
      }
    });
    boost::asio::io_context io;
    auto done =
        boost::asio::co_spawn(io,
                              client->Send(std::string(kUserActivationTemplate), "bob",
                                           "bob@example.com", invitation(), true, std::move(wait)),
                              boost::asio::use_future);
    io.run();
    // The thread uses the stop source and the case by reference, so it must end before this
    // iteration does.
    stopper.join();
    const SendResult result = done.get();
    EXPECT_EQ(result.status, -1);
    EXPECT_TRUE(is(result.error, ErrMailAbandoned())) << result.error.text();
    // libcurl asks whether to go on about once a second while nothing moves.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // One request shows that no retry followed the abandoned attempt or wait; none shows that an
    // early stop is noticed before anything is sent.
    EXPECT_EQ(sendGrid_.requestCount(), c.requests);
  }
}

TEST_F(SendGridSend, UnreachableServiceFailsAfterThreeAttempts) {
  // The port is picked as a free one with no server started on it, so the attempts fail at
  // connecting rather than while waiting for a reply.
  auto client = mailer("http://127.0.0.1:" + std::to_string(testing::freeTcpPort()));
  const auto started = std::chrono::steady_clock::now();
  const SendResult result = send(*client);
  EXPECT_EQ(result.status, -1);
  EXPECT_TRUE(result.error.text().starts_with("failed to send the email after 3 attempts, error: "))
      << result.error.text();
  // The waits alone add up to 1 + 2 + 3 units, 120 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6 * kWaitUnit);
}

TEST_F(SendGridSend, RenderingFailuresMakeNoRequest) {
  auto client = mailer(sendGrid_.baseURL());
  // The first case names a template that does not exist; the second leaves out values that the
  // activation template needs, such as the user name.
  const std::vector<std::pair<std::string, TemplateData>> cases = {
      {"unknown.tmpl", invitation()},
      {std::string(kUserActivationTemplate), {{"ServiceName", "Quorvia_App"}}},
  };
  for (const auto& [file, data] : cases) {
    const SendResult result = send(*client, file, true, data);
    EXPECT_EQ(result.status, -1) << file;
    EXPECT_TRUE(result.error) << file;
  }
  EXPECT_EQ(sendGrid_.requestCount(), 0u);
  const MailCounts counts = client->counts();
  // The counts are unsigned, so a sum of zero shows that a mail which cannot be rendered counts
  // neither as an attempt nor as a failure.
  EXPECT_EQ(counts.attempts + counts.retries + counts.failures, 0u);
}

TEST_F(SendGridSend, ConcurrentSendsEachGetTheirOwnAnswer) {
  // Only one 500 is queued, so exactly one of the four mails gets it and the others get the
  // standing 202.
  sendGrid_.queueReplies({FakeReply::Status(500)});
  auto client = mailer(sendGrid_.baseURL());
  boost::asio::io_context io;
  std::vector<std::future<SendResult>> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(boost::asio::co_spawn(
        io,
        client->Send(std::string(kUserActivationTemplate), "u" + std::to_string(i), "u@example.com",
                     invitation(), true, {}),
        boost::asio::use_future));
  }
  // All four coroutines are spawned before the context runs, so their Sends overlap; run() returns
  // when the last has finished.
  io.run();
  std::vector<int> statuses;
  for (auto& result : results)
    statuses.push_back(result.get().status);
  // Which mail reaches the server first is not fixed, so the statuses are compared sorted.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{202, 202, 202, 500}));
  // Four requests for four mails: the 500 was handed back to its caller and not retried.
  EXPECT_EQ(sendGrid_.requestCount(), 4u);
}

}  // namespace
}  // namespace quorvia::mailer
