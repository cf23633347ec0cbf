// The real server, cache off, under a flood of log-ins with a wrong password for one account
// while others reset their passwords: bcrypt's bounded queue refuses what it cannot take soon
// with 503 and "Retry-After", no database connection waits for bcrypt, everyone else is served
// quickly throughout, memory stays flat, and once the flood's clients have gone the server is
// idle at once: queued work of clients that left is skipped.

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>

#include "integration/content_fixture.hpp"
#include "integration/login_flood.hpp"
#include "support/proc_stat.hpp"
#include "util/crypto.hpp"

namespace quorvia::testing::content {
namespace {

using namespace flood;

constexpr int kFloodClients = 2000;
constexpr int kResets = 40;
constexpr auto kFlood = 6s;
// The flood's first second fills the queues and the allocator's caches; memory is measured
// against what it holds then.
constexpr auto kWarmUp = 2s;
constexpr auto kHealthP99 = 5ms;
constexpr auto kProfileLimit = 200ms;
constexpr auto kIdleWithin = 2s;
// Idle: at most this much CPU in a window of kIdleWindow (the kernel counts in 10 ms ticks).
constexpr auto kIdleWindow = 300ms;
constexpr auto kIdleCpu = 30ms;
constexpr long kFlatMemoryKiB = 32 * 1024;
constexpr auto kExitTimeout = 30s;

const std::string kNewPassword = "NewSecret1!";

std::string resetBody() {
  return R"({"new_password":")" + kNewPassword + R"(","new_password_confirmation":")" +
         kNewPassword + R"("})";
}

TEST(FaultLogInFlood, BcryptsQueueRefusesTheExcessAndTheServerStaysResponsive) {
  if (!raiseDescriptorLimit(kFloodClients + 1024))
    GTEST_SKIP() << "cannot hold " << kFloodClients << " connections";
  std::signal(SIGPIPE, SIG_IGN);
  // Few database connections, as in a small deployment: a request that held one while waiting
  // for bcrypt would keep the others from theirs. AddressSanitizer's quarantines are kept small
  // so that the resident set shows what the server keeps.
  ContentServer server(
      {{"DB_MAX_OPEN_CONNS", "5"},
       {"REDIS_ENABLED", "false"},
       {"ASAN_OPTIONS", "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  const pid_t pid = server.process().pid();
  insertUser(server.db(), "flood");  // the account whose password the flood guesses
  const std::int64_t reader = insertUser(server.db(), "reader");
  std::vector<std::string> tokens;
  for (int i = 0; i < kResets; ++i)
    tokens.push_back(
        insertResetRequest(server.db(), insertUser(server.db(), "resetter" + std::to_string(i))));

  // A server that has served a while holds its database connections open: so does this one.
  {
    std::vector<std::future<int>> warming;
    for (int i = 0; i < 10; ++i)
      warming.push_back(std::async(std::launch::async, [&server, reader] {
        return server.call("GET", "/v1/users/me", reader).status;
      }));
    for (auto& one : warming)
      ASSERT_EQ(one.get(), 200);
  }

  const std::string logIn = R"({"email":"flood@example.com","password":"wrong-password"})";
  LogInFlood flood(server.port(), kFloodClients, logInRequest(logIn));

  // The flood begins once the server holds every connection: accepting them is not the flood.
  const auto accepting = Clock::now() + 60s;
  while (openDescriptors(pid).value_or(0) < static_cast<std::size_t>(kFloodClients) &&
         Clock::now() < accepting)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(openDescriptors(pid).value_or(0), static_cast<std::size_t>(kFloodClients));

  std::atomic<bool> stop{false};
  auto health = std::async(std::launch::async, probe, server.port(),
                           "GET /v1/health HTTP/1.1\r\nHost: test\r\n\r\n", 10ms, std::cref(stop));
  auto profile = std::async(std::launch::async, probe, server.port(),
                            "GET /v1/users/me HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " +
                                accessToken(reader) + "\r\n\r\n",
                            50ms, std::cref(stop));
  std::vector<long> rss;
  long rssAfterWarmUp = 0;
  auto memory = std::async(std::launch::async, [&] {
    const auto warm = Clock::now() + kWarmUp;
    while (!stop.load()) {
      const long now = residentKiB(pid);
      if (Clock::now() < warm)
        rssAfterWarmUp = now;
      else
        rss.push_back(now);
      std::this_thread::sleep_for(100ms);
    }
  });
  // The resets come once the flood has filled the queue, and try again when refused; those still
  // refused when the flood pauses get in together then.
  std::vector<std::future<std::vector<int>>> resets;
  for (const std::string& token : tokens) {
    resets.push_back(std::async(std::launch::async, [&server, token] {
      std::this_thread::sleep_for(kWarmUp);
      std::vector<int> statuses;
      const auto giveUp = Clock::now() + kFlood + 10s;
      while (Clock::now() < giveUp) {
        const HttpResponse reply =
            request(server.port(), "PUT", "/v1/users/reset-password/" + token, resetBody(),
                    {{"Content-Type", "application/json"}});
        statuses.push_back(reply.status);
        if (reply.status != 503)
          break;
        EXPECT_EQ(reply.header("Retry-After"), "1");
        EXPECT_EQ(reply.body, "{\"error\":\"service unavailable, retry after 1\"}\n");
        std::this_thread::sleep_for(1s);
      }
      return statuses;
    }));
  }

  // The flood stands in for clients on other machines. On the test's own cores it runs below
  // the server and the probes, so that the latencies measured are the server's and not those of
  // the load generator.
  std::thread flooding([&flood] {
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kFloodNice));
    flood.run(kFlood);
  });
  flooding.join();
  std::vector<std::vector<int>> resetStatuses;
  for (auto& reset : resets)
    resetStatuses.push_back(reset.get());
  stop = true;
  const Probe healthSeen = health.get();
  const Probe profileSeen = profile.get();
  memory.get();
  const auto cpuBefore = cpuTime(pid);
  flood.goAway();
  const auto gone = Clock::now();

  // Idle soon after: the first window in which the server used almost no CPU.
  std::optional<Clock::duration> idleAfter;
  auto last = cpuTime(pid);
  ASSERT_TRUE(last && cpuBefore);
  while (!idleAfter && Clock::now() - gone < kIdleWithin + 3s) {
    const auto windowStart = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const auto now = cpuTime(pid);
    ASSERT_TRUE(now);
    if (*now - *last <= kIdleCpu)
      idleAfter = windowStart - gone;
    last = now;
  }

  const LogInFlood::Tally& tally = flood.tally();
  RecordProperty("log_ins_401", tally.unauthorized);
  RecordProperty("log_ins_503", tally.unavailable);
  RecordProperty("health_p99_us", static_cast<int>(us(percentile(healthSeen.latencies, 0.99))));
  RecordProperty("profile_max_ms", static_cast<int>(ms(percentile(profileSeen.latencies, 1.0))));
  EXPECT_GT(tally.unauthorized, 0);
  EXPECT_GT(tally.unavailable, kFloodClients) << "the queue never filled";
  EXPECT_EQ(tally.other, 0);
  EXPECT_EQ(tally.lostConnections, 0);

  EXPECT_GT(healthSeen.latencies.size(), 100u);
  EXPECT_TRUE(healthSeen.unexpected.empty()) << healthSeen.unexpected.front();
  EXPECT_LT(percentile(healthSeen.latencies, 0.99), kHealthP99)
      << "health p99 " << us(percentile(healthSeen.latencies, 0.99)) << " us";
  EXPECT_TRUE(profileSeen.unexpected.empty()) << profileSeen.unexpected.front();
  EXPECT_LT(percentile(profileSeen.latencies, 1.0), kProfileLimit)
      << "slowest GET /v1/users/me " << ms(percentile(profileSeen.latencies, 1.0)) << " ms";

  ASSERT_GT(rssAfterWarmUp, 0);
  ASSERT_FALSE(rss.empty());
  const long peak = *std::max_element(rss.begin(), rss.end());
  RecordProperty("rss_kib_after_warm_up", static_cast<int>(rssAfterWarmUp));
  RecordProperty("rss_kib_peak", static_cast<int>(peak));
  EXPECT_LT(peak - rssAfterWarmUp, kFlatMemoryKiB)
      << rssAfterWarmUp << " KiB after the warm-up, " << peak << " KiB at the peak";

  ASSERT_TRUE(idleAfter) << "still busy " << ms(Clock::now() - gone)
                         << " ms after the clients left";
  RecordProperty("idle_after_ms", static_cast<int>(ms(*idleAfter)));
  EXPECT_LE(*idleAfter, kIdleWithin)
      << "idle only " << ms(*idleAfter) << " ms after the clients left";

  // Every reset went through, refused meanwhile or not, and a refusal changed nothing.
  int refusedResets = 0;
  for (const auto& statuses : resetStatuses)
    refusedResets += static_cast<int>(std::count(statuses.begin(), statuses.end(), 503));
  RecordProperty("resets_refused", refusedResets);
  for (std::size_t i = 0; i < resetStatuses.size(); ++i) {
    const std::vector<int>& statuses = resetStatuses[i];
    SCOPED_TRACE("reset " + std::to_string(i));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), 204);
  }
  EXPECT_EQ(server.db().queryValue("SELECT count(*) FROM password_reset_requests"), "0");
  const auto signedIn =
      request(server.port(), "POST", "/v1/authentication/token",
              R"({"email":"resetter0@example.com","password":")" + kNewPassword + R"("})",
              {{"Content-Type", "application/json"}});
  EXPECT_EQ(signedIn.status, 201) << signedIn.body;

  ASSERT_TRUE(server.process().running()) << server.process().describeExit();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit();
}

}  // namespace
}  // namespace quorvia::testing::content
