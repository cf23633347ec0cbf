// The real server, cache off, while clients of one address flood log-in with a wrong password
// and try again soon after each refusal:
// that address holds no more than its share of bcrypt's queue and its excess is refused with
// 503 and "Retry-After", while log-ins from another address still find places and the server
// answers its health check quickly throughout.

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>

#include "integration/content_fixture.hpp"
#include "integration/login_flood.hpp"
#include "store/password.hpp"
#include "support/proc_stat.hpp"
#include "util/cores.hpp"

namespace quorvia::testing::content {
namespace {

using namespace flood;

// The server's bcrypt queue: 16 places per core it may use, as this process may.
constexpr int kQueuePerCore = 16;
constexpr auto kFlood = 9s;
// The flood's first seconds fill the queue; the other address comes after.
constexpr auto kWarmUp = 2s;
constexpr int kVisits = 10;
constexpr int kMostVisitsRefused = 2;
constexpr auto kVisitEvery = 600ms;
constexpr auto kHealthP99 = 5ms;
constexpr auto kExitTimeout = 30s;
const std::string kFloodSource = "127.0.0.1";
const std::string kVisitorSource = "127.0.0.2";
const std::string kVisitorPassword = "Visitor-pass1";

// Runs the calling thread, and so every thread and process it starts later, on at most two of
// its cores, as on the CI machine: how much one address may flood then does not depend on the
// size of the machine, nor the latencies on what else it runs. Gives the cores back when done.
class TwoCores {
 public:
  TwoCores() {
    CPU_ZERO(&all_);
    if (::sched_getaffinity(0, sizeof all_, &all_) != 0)
      return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    pinned_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoCores() {
    if (pinned_)
      static_cast<void>(::sched_setaffinity(0, sizeof all_, &all_));
  }
  TwoCores(const TwoCores&) = delete;
  TwoCores& operator=(const TwoCores&) = delete;

 private:
  cpu_set_t all_;
  bool pinned_ = false;
};

// One log-in on a new connection from source; the status, 0 when no reply came.
int logInFrom(int port, const std::string& source, const std::string& body) {
  HttpConnection conn;
  if (!conn.connect(port, source) || !conn.send(logInRequest(body)))
    return 0;
  const auto reply = conn.readResponse();
  return reply ? reply->status : 0;
}

TEST(FaultLogInShare, OneAddressFloodingLeavesPlacesForOthers) {
  const TwoCores cores;
  const int floodClients = 2 * kQueuePerCore * static_cast<int>(util::usableCores()) + 50;
  if (!raiseDescriptorLimit(static_cast<rlim_t>(floodClients) + 1024))
    GTEST_SKIP() << "cannot hold " << floodClients << " connections";
  std::signal(SIGPIPE, SIG_IGN);
  ContentServer server(Environment{{"REDIS_ENABLED", "false"}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  insertUser(server.db(), "flood");
  const std::int64_t visitor = insertUser(server.db(), "visitor");
  ASSERT_TRUE(
      server.db().exec("UPDATE users SET password = convert_to($1, 'UTF8') WHERE id = $2::bigint",
                       {store::bcryptHash(kVisitorPassword).value(), std::to_string(visitor)}));

  LogInFlood flood(server.port(), floodClients,
                   logInRequest(R"({"email":"flood@example.com","password":"wrong-password"})"),
                   kFloodSource, LogInFlood::Retry::impatient);
  const auto accepting = Clock::now() + 60s;
  while (openDescriptors(server.process().pid()).value_or(0) <
             static_cast<std::size_t>(floodClients) &&
         Clock::now() < accepting)
    std::this_thread::sleep_for(10ms);

  std::atomic<bool> stop{false};
  auto health = std::async(std::launch::async, probe, server.port(),
                           "GET /v1/health HTTP/1.1\r\nHost: test\r\n\r\n", 10ms, std::cref(stop));
  auto visits = std::async(std::launch::async, [&server] {
    std::this_thread::sleep_for(kWarmUp);
    const std::string body =
        R"({"email":"visitor@example.com","password":")" + kVisitorPassword + R"("})";
    std::vector<int> statuses;
    auto next = Clock::now();
    for (int i = 0; i < kVisits; ++i) {
      statuses.push_back(logInFrom(server.port(), kVisitorSource, body));
      next += kVisitEvery;
      std::this_thread::sleep_until(next);
    }
    return statuses;
  });
  std::thread flooding([&flood] {
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kFloodNice));
    flood.run(kFlood);
  });
  flooding.join();
  const std::vector<int> statuses = visits.get();
  stop = true;
  const Probe healthSeen = health.get();
  flood.goAway();

  const LogInFlood::Tally& tally = flood.tally();
  const auto admitted = std::count(statuses.begin(), statuses.end(), 201);
  RecordProperty("visitor_log_ins_201", static_cast<int>(admitted));
  RecordProperty("flood_401", tally.unauthorized);
  RecordProperty("flood_503", tally.unavailable);
  RecordProperty("health_p99_us", static_cast<int>(us(percentile(healthSeen.latencies, 0.99))));
  EXPECT_GE(admitted, kVisits - kMostVisitsRefused) << ::testing::PrintToString(statuses);
  EXPECT_GT(tally.unauthorized, 0);
  EXPECT_GT(tally.unavailable, 0) << "the flood's excess was never refused";
  EXPECT_EQ(tally.other, 0);
  EXPECT_EQ(tally.lostConnections, 0);
  EXPECT_GT(healthSeen.latencies.size(), 100u);
  EXPECT_TRUE(healthSeen.unexpected.empty()) << healthSeen.unexpected.front();
  EXPECT_LT(percentile(healthSeen.latencies, 0.99), kHealthP99)
      << "health p99 " << us(percentile(healthSeen.latencies, 0.99)) << " us";

  ASSERT_TRUE(server.process().running()) << server.process().describeExit();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit();
}

}  // namespace
}  // namespace quorvia::testing::content
