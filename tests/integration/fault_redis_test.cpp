// The real server with the user cache on while its Redis goes away: stopped and started again,
// or silent on the network. Signed-in requests go on from the database meanwhile (never a 401
// for a valid token), the shared rate limiter lets requests through, each says so at most once a
// second, and the cache is used again once Redis answers.

#include <csignal>
#include <fstream>
#include <sstream>

#include "integration/content_fixture.hpp"
#include "store/cache/redis_client.hpp"
#include "support/request_load.hpp"
#include "support/silent_port.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = RequestLoad::Outcome;

constexpr int kClients = 4;
// The limiter gives up after its three seconds, each cache lookup after its one (the profile
// read looks the caller up twice: the bearer check and the handler); with the slack of a loaded
// machine no signed-in request may take longer than this while Redis is silent.
constexpr auto kSilentReplyLimit = 6500ms;

const std::string kCacheWarning = "user cache unavailable, reading the database";
const std::string kLimiterWarning = "rate limiter store unavailable, request let through";

struct Fixture {
  TestDatabase db;
  OwnRedis redis;
  std::int64_t alice = 0;
  int port = 0;
  std::unique_ptr<ServerProcess> server;

  // A server with the cache and the shared limiter in its own Redis (a limit nobody reaches).
  void start() {
    ASSERT_TRUE(db.ok());
    ASSERT_NO_FATAL_FAILURE(redis.start());
    alice = insertUser(db, "alice");
    port = freeTcpPort();
    server =
        std::make_unique<ServerProcess>(Environment{{"DB_ADDR", db.url()},
                                                    {"BASIC_AUTH_PASSWORD", "metrics-password"},
                                                    {"AUTH_TOKEN_SECRET", std::string(kSecret)},
                                                    {"AUTH_TOKEN_AUD", std::string(kAudience)},
                                                    {"AUTH_TOKEN_ISS", std::string(kIssuer)},
                                                    {"REDIS_ENABLED", "true"},
                                                    {"REDIS_ADDR", redis.addr()},
                                                    {"RATE_LIMITER_STORE", "redis"},
                                                    {"RATE_LIMITER_REQS_COUNT", "100000000"},
                                                    {"ADDR", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(server->waitForPort(port, kStartTimeout)) << server->stderrText();
  }

  HttpResponse profile() {
    return request(port, "GET", "/v1/users/me", {}, bearer(accessToken(alice)));
  }

  // GET commands Redis has answered since it started.
  std::int64_t redisLookups() {
    store::cache::RedisOptions options;
    options.addr = redis.addr();
    store::cache::RedisClient rdb(options);
    const auto reply = rdb.command({"INFO", "stats"}, Clock::now() + 2s);
    if (!reply.ok())
      return -1;
    const auto field = [&](const std::string& name) {
      const auto at = reply->text.find(name + ":");
      return at == std::string::npos ? 0 : std::stoll(reply->text.substr(at + name.size() + 1));
    };
    return field("keyspace_hits") + field("keyspace_misses");
  }

  // The warn lines of msg, and whether any two came less than a second apart.
  std::pair<std::size_t, bool> warnings(const std::string& msg) const {
    std::vector<double> times;
    for (const auto& line : jsonLines(server->stderrText()))
      if (line.contains("msg") && line.at("msg").as_string() == msg && line.at("level") == "warn")
        times.push_back(line.at("ts").to_number<double>());
    bool tooClose = false;
    for (std::size_t i = 1; i < times.size(); ++i)
      tooClose = tooClose || times[i] - times[i - 1] < 0.9;
    return {times.size(), tooClose};
  }
};

TEST(FaultRedis, StoppedAndStartedUnderLoadNeverAnswers401) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  ASSERT_EQ(f.profile().status, 200) << f.server->stderrText();

  RequestLoad load(kClients, [&](int, int) { return f.profile(); });
  const auto ok = [](const Outcome& o) { return o.status == 200; };
  ASSERT_TRUE(load.waitFor(Clock::now(), ok, 10s));
  ASSERT_NO_FATAL_FAILURE(f.redis.kill());
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(3s);
  // Redis down: the instance still serves, so it stays ready.
  const HttpResponse readyWhileDown = request(f.port, "GET", "/v1/ready");
  ASSERT_NO_FATAL_FAILURE(f.redis.start());
  const auto started = Clock::now();

  // The cache is asked again within a second of Redis answering.
  std::int64_t lookups = f.redisLookups();
  while (lookups <= 0 && Clock::now() - started < 5s) {
    std::this_thread::sleep_for(20ms);
    lookups = f.redisLookups();
  }
  const auto cachedAgain = Clock::now() - started;
  std::this_thread::sleep_for(1s);
  load.finish();

  std::map<int, int> statuses;
  std::size_t whileDown = 0;
  for (const Outcome& o : load.outcomes()) {
    ++statuses[o.status];
    whileDown += o.began >= stopped && o.ended <= started;
  }
  RecordProperty("requests_while_down", static_cast<int>(whileDown));
  RecordProperty(
      "cached_again_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(cachedAgain).count()));
  EXPECT_GT(whileDown, 0u);
  EXPECT_EQ(statuses[401], 0) << "of " << load.outcomes().size();
  EXPECT_EQ(statuses[200], static_cast<int>(load.outcomes().size())) << "0: " << statuses[0];
  EXPECT_GT(lookups, 0);
  EXPECT_LE(cachedAgain, 1s);
  EXPECT_EQ(readyWhileDown.status, 200) << readyWhileDown.body;
  EXPECT_EQ(readyWhileDown.body, "{\"data\":{\"status\":\"degraded\"}}\n");

  const auto [cacheWarnings, tooClose] = f.warnings(kCacheWarning);
  EXPECT_GE(cacheWarnings, 1u);
  EXPECT_LE(cacheWarnings, 5u);  // about three seconds down
  EXPECT_FALSE(tooClose);
  ASSERT_TRUE(f.server->running()) << f.server->describeExit();
  f.server->sendSignal(SIGTERM);
  EXPECT_EQ(f.server->waitExit(30s), 0) << f.server->describeExit();
}

// The server's sockets to Redis, as /proc/net/tcp lists them: for each established one, its
// pending timer's kind (2: keepalive) and when it runs out, in hundredths of a second.
std::vector<std::pair<int, long>> redisSocketTimers(int redisPort) {
  std::vector<std::pair<int, long>> timers;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (state != "01" || std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != redisPort)
      continue;
    const auto colon = timer.find(':');
    timers.emplace_back(std::stoi(timer.substr(0, colon)),
                        std::stol(timer.substr(colon + 1), nullptr, 16));
  }
  return timers;
}

// An idle connection to Redis runs a keepalive timer of at most five seconds, so a Redis that
// vanished from the network is noticed within about ten.
TEST(FaultRedis, IdleConnectionsProbeRedisAfterFiveSeconds) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  ASSERT_EQ(f.profile().status, 200) << f.server->stderrText();
  std::this_thread::sleep_for(200ms);  // the reply's acknowledgement is in: the socket is idle
  const auto timers = redisSocketTimers(f.redis.port());
  ASSERT_FALSE(timers.empty());
  for (const auto& [kind, left] : timers) {
    EXPECT_EQ(kind, 2) << "no keepalive timer";
    EXPECT_LE(left, 500);
  }
}

// Silent on the network: no refusal, no reset, nothing. The cache lookup and the limiter give up
// at their command deadlines and the requests are served from the database.
TEST(FaultRedis, SilentOnTheNetworkFallsBackWithinTheCommandDeadline) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  SilentPort silent(f.redis.port());
  ASSERT_EQ(f.profile().status, 200) << f.server->stderrText();

  RequestLoad load(kClients, [&](int, int) { return f.profile(); });
  const auto ok = [](const Outcome& o) { return o.status == 200; };
  ASSERT_TRUE(load.waitFor(Clock::now(), ok, 10s));
  ASSERT_TRUE(silent.drop());
  const auto dropped = Clock::now();
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(silent.heal());
  const auto healed = Clock::now();
  // Healed, requests are quick again: the limiter and the cache have let go of their silent
  // connections and dialled new ones.
  const auto quick = [](const Outcome& o) { return o.status == 200 && o.took() < 500ms; };
  EXPECT_TRUE(load.waitFor(healed, quick, 10s));
  load.finish();

  std::map<int, int> statuses;
  Clock::duration slowest{};
  std::size_t duringSilence = 0;
  for (const Outcome& o : load.outcomes()) {
    ++statuses[o.status];
    if (o.began >= dropped && o.began < healed) {
      ++duringSilence;
      slowest = std::max(slowest, o.took());
    }
  }
  const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
  RecordProperty("slowest_silent_ms", static_cast<int>(slowestMs.count()));
  EXPECT_GT(duringSilence, 0u);
  EXPECT_EQ(statuses[200], static_cast<int>(load.outcomes().size()))
      << "401: " << statuses[401] << ", 0: " << statuses[0];
  EXPECT_LE(slowest, kSilentReplyLimit) << slowestMs.count() << " ms";

  for (const std::string& msg : {kCacheWarning, kLimiterWarning}) {
    SCOPED_TRACE(msg);
    const auto [count, tooClose] = f.warnings(msg);
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, 11u);  // eight seconds silent, and the deadlines after them
    EXPECT_FALSE(tooClose);
  }
}

}  // namespace
}  // namespace quorvia::testing::content
