// Three server instances behind nginx, over one PostgreSQL database and the run's Redis, as a
// fleet is deployed: the rate limit shared through Redis or kept by each instance, a rolling
// restart under steady load that no request notices, and a profile change made through one
// instance that the others show at once.

#include <hiredis/hiredis.h>

#include <chrono>
#include <csignal>
#include <iomanip>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "integration/content_fixture.hpp"
#include "support/balancer.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kInstances = 3;
constexpr auto kStopTimeout = 30s;

// Whether GET /v1/health on port answers 200 right now.
bool answersHealth(int port) {
  HttpConnection conn;
  if (!conn.connect(port) || !conn.send("GET /v1/health HTTP/1.1\r\nHost: fleet\r\n\r\n"))
    return false;
  const auto reply = conn.readResponse(2s);
  return reply && reply->status == 200;
}

// A loopback address for this test's client alone (127.1.1.1 to 127.254.254.254), so that the
// rate-limit windows it fills in the run's shared Redis meet no other test's, nor an earlier
// run's.
std::string freshClientAddress() {
  std::random_device seed;
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(seed)) + "." + std::to_string(part(seed)) + "." +
         std::to_string(part(seed));
}

std::string getRequest(std::string_view target, const std::string& token = {}) {
  std::string text = "GET " + std::string(target) + " HTTP/1.1\r\nHost: fleet\r\n";
  if (!token.empty())
    text += "Authorization: Bearer " + token + "\r\n";
  return text + "\r\n";
}

// The instances of a fleet, started over one database of their own and the run's Redis with the
// given settings, and nginx in front of them.
class ServerFleet {
 public:
  explicit ServerFleet(const Environment& settings) {
    environment_ = {{"DB_ADDR", db_.url()},
                    {"BASIC_AUTH_PASSWORD", "metrics-password"},
                    {"AUTH_TOKEN_SECRET", std::string(kSecret)},
                    {"AUTH_TOKEN_AUD", std::string(kAudience)},
                    {"AUTH_TOKEN_ISS", std::string(kIssuer)},
                    {"REDIS_ADDR", testServers().redisAddr}};
    for (const auto& [name, value] : settings)
      environment_[name] = value;
    for (std::size_t i = 0; i < kInstances; ++i) {
      ports_.push_back(freeTcpPort());
      instances_.push_back(start(i));
    }
    ready_ = db_.ok();
    for (std::size_t i = 0; i < kInstances; ++i)
      ready_ = waitHealthy(i) && ready_;
    balancer_ = std::make_unique<Balancer>(ports_);
    ready_ = ready_ && balancer_->ready();
  }

  bool ready() const { return ready_; }
  TestDatabase& db() { return db_; }
  int port(std::size_t i) const { return ports_[i]; }
  ServerProcess& instance(std::size_t i) { return *instances_[i]; }
  Balancer& balancer() { return *balancer_; }

  // Stops instance i with SIGTERM, which must end it with status 0, starts it again on the same
  // port and comes back once it answers /v1/health.
  ::testing::AssertionResult restart(std::size_t i) {
    ServerProcess& old = *instances_[i];
    if (!old.sendSignal(SIGTERM))
      return ::testing::AssertionFailure() << "instance " << i << " is not running";
    const auto status = old.waitExit(kStopTimeout);
    if (status != 0)
      return ::testing::AssertionFailure()
             << "instance " << i << " " << old.describeExit() << " after SIGTERM:\n"
             << old.stderrText();
    retired_.push_back(std::move(instances_[i]));  // its output stays for failure messages
    instances_[i] = start(i);
    if (!waitHealthy(i))
      return ::testing::AssertionFailure() << "instance " << i << " did not come back:\n"
                                           << instances_[i]->stderrText();
    return ::testing::AssertionSuccess();
  }

 private:
  std::unique_ptr<ServerProcess> start(std::size_t i) {
    Environment env = environment_;
    env["ADDR"] = "127.0.0.1:" + std::to_string(ports_[i]);
    return std::make_unique<ServerProcess>(std::move(env));
  }

  // Waits until instance i answers /v1/health, and makes sure that the answer came from it,
  // not from another program that took the port.
  bool waitHealthy(std::size_t i) {
    const auto deadline = Clock::now() + kStartTimeout;
    while (!answersHealth(ports_[i]) || !instances_[i]->waitForStdout("/v1/health", 1s)) {
      if (!instances_[i]->running() || Clock::now() >= deadline) {
        ADD_FAILURE() << "instance " << i << " does not answer /v1/health ("
                      << instances_[i]->describeExit() << "):\n"
                      << instances_[i]->stderrText();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  TestDatabase db_;
  Environment environment_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<ServerProcess>> instances_;
  std::vector<std::unique_ptr<ServerProcess>> retired_;
  std::unique_ptr<Balancer> balancer_;
  bool ready_ = false;
};

// One line of nginx's access log: the status the client got and the instances nginx tried.
struct Proxied {
  int status = 0;
  std::vector<std::string> upstreams;  // "127.0.0.1:PORT", in the order tried
};

std::vector<Proxied> proxiedRequests(const std::string& accessLog) {
  std::vector<Proxied> lines;
  std::istringstream in(accessLog);
  for (std::string line; std::getline(in, line);) {
    Proxied one;
    std::istringstream fields(line);
    std::string addresses;
    fields >> one.status >> std::quoted(addresses);
    std::istringstream list(addresses);
    for (std::string address; std::getline(list >> std::ws, address, ',');)
      one.upstreams.push_back(address);
    lines.push_back(std::move(one));
  }
  return lines;
}

// Requests sent at a steady rate through one port from a few kept-alive connections until
// stop(), every reply expected to be 200. Request n is due at start + n / rate; a connection
// that has fallen behind sends its next one at once, so the rate holds while the fleet keeps
// up.
class SteadyLoad {
 public:
  struct Figures {
    std::size_t sent = 0;
    std::size_t failed = 0;
    std::vector<std::string> firstFailures;  // what went wrong, with the time into the load
    Clock::duration elapsed{};
  };

  SteadyLoad(int port, std::string request, int perSecond, int connections)
      : port_(port),
        request_(std::move(request)),
        period_(std::chrono::nanoseconds(1s) / perSecond),
        start_(Clock::now()) {
    for (int i = 0; i < connections; ++i)
      threads_.emplace_back([this] { run(); });
  }
  ~SteadyLoad() { stop(); }

  Clock::time_point started() const { return start_; }

  // Lets the requests under way finish; none is sent after it.
  void stop() {
    stop_ = true;
    for (auto& thread : threads_)
      if (thread.joinable())
        thread.join();
    if (stopped_ == Clock::time_point{})
      stopped_ = Clock::now();
  }

  Figures figures() const {
    const std::lock_guard lock(mutex_);
    Figures copy = figures_;
    copy.elapsed = stopped_ - start_;
    return copy;
  }

 private:
  void run() {
    HttpConnection conn;
    while (!stop_.load()) {
      const auto due = start_ + period_ * next_.fetch_add(1);
      std::this_thread::sleep_until(due);
      if (stop_.load())
        break;
      std::string failure;
      if (!conn.isOpen() && !conn.connect(port_)) {
        failure = conn.lastError();
      } else if (!conn.send(request_)) {
        failure = "send: " + conn.lastError();
        conn.close();
      } else if (const auto reply = conn.readResponse(); !reply) {
        failure = "no reply: " + conn.lastError();
        conn.close();
      } else {
        if (reply->status != 200)
          failure = "status " + std::to_string(reply->status) + ": " + reply->body;
        if (reply->header("Connection") == "close")
          conn.close();
      }
      const std::lock_guard lock(mutex_);
      ++figures_.sent;
      if (failure.empty())
        continue;
      ++figures_.failed;
      if (figures_.firstFailures.size() < 20) {
        const auto into = std::chrono::duration<double>(Clock::now() - start_).count();
        figures_.firstFailures.push_back(std::to_string(into) + " s: " + failure);
      }
    }
  }

  const int port_;
  const std::string request_;
  const Clock::duration period_;
  const Clock::time_point start_;
  Clock::time_point stopped_{};
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> next_{0};
  mutable std::mutex mutex_;
  Figures figures_;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

// How many requests of one client a fleet of three admits with the limiter's counts in store.
struct LimiterCase {
  std::string store;
  int admitted;             // by the whole fleet
  int admittedPerInstance;  // -1: any, as long as the fleet admits `admitted` in all
};

void checkSharedLimit(const LimiterCase& c) {
  constexpr int kFirst = 60;  // a third for each instance: all of them pass in memory
  constexpr int kMore = 15;   // five more for each: none passes in either store
  // Set up as README recommends behind a load balancer: only nginx's forwarding headers count.
  ServerFleet fleet(Environment{{"RATE_LIMITER_STORE", c.store},
                                {"RATE_LIMITER_REQS_COUNT", "20"},
                                {"RATE_LIMITER_TIME_FRAME", "1m"},
                                {"TRUSTED_PROXIES", "127.0.0.1"}});
  ASSERT_TRUE(fleet.ready());
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(fleet.balancer().port(), freshClientAddress())) << conn.lastError();

  std::map<int, int> statuses;
  const auto send = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(conn.send(getRequest("/v1/health"))) << conn.lastError();
      const auto reply = conn.readResponse();
      ASSERT_TRUE(reply) << conn.lastError();
      ++statuses[reply->status];
    }
  };
  ASSERT_NO_FATAL_FAILURE(send(kFirst));
  EXPECT_EQ(statuses[200], c.admitted);
  EXPECT_EQ(statuses[429], kFirst - c.admitted);
  ASSERT_NO_FATAL_FAILURE(send(kMore));
  EXPECT_EQ(statuses[200], c.admitted);
  EXPECT_EQ(statuses[429], kFirst + kMore - c.admitted);
  EXPECT_EQ(statuses.size(), 2u);

  // nginx writes a request's log line after its reply, so the last lines may still be on the
  // way.
  const auto logDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<Proxied> proxied = proxiedRequests(fleet.balancer().accessLog());
  while (proxied.size() < static_cast<std::size_t>(kFirst + kMore) &&
         std::chrono::steady_clock::now() < logDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    proxied = proxiedRequests(fleet.balancer().accessLog());
  }
  std::map<std::string, std::map<int, int>> byInstance;  // instance -> status -> count
  for (const Proxied& line : proxied) {
    ASSERT_EQ(line.upstreams.size(), 1u) << "a request was tried on more than one instance";
    ++byInstance[line.upstreams.front()][line.status];
  }
  ASSERT_EQ(byInstance.size(), kInstances) << fleet.balancer().accessLog();
  for (const auto& [instance, counts] : byInstance) {
    SCOPED_TRACE(instance);
    const int admitted = counts.contains(200) ? counts.at(200) : 0;
    const int refused = counts.contains(429) ? counts.at(429) : 0;
    EXPECT_EQ(admitted + refused, (kFirst + kMore) / static_cast<int>(kInstances));
    if (c.admittedPerInstance >= 0) {
      EXPECT_EQ(admitted, c.admittedPerInstance);
    }
  }
  ::testing::Test::RecordProperty("admitted_" + c.store, statuses[200]);
}

// Twenty requests per window and client: kept in Redis, the fleet admits twenty in all; kept in
// memory, each instance admits its own twenty. nginx's round robin gives every instance a third
// of the requests, which its access log shows.
TEST(Fleet, RateLimitIsSharedThroughRedisAndKeptByEachInstanceInMemory) {
  const LimiterCase cases[] = {{"redis", 20, -1}, {"memory", 60, 20}};
  for (const LimiterCase& c : cases) {
    SCOPED_TRACE("RATE_LIMITER_STORE=" + c.store);
    checkSharedLimit(c);
  }
}

// Each instance in turn gets SIGTERM and is started again while a client reads a post through
// nginx 500 times a second for 30 s: every request is answered 200. Requests that reach a
// stopping or stopped instance are tried on another one by nginx, which its access log shows.
TEST(Fleet, RollingRestartUnderSteadyLoadFailsNoRequest) {
  constexpr int kPerSecond = 500;
  constexpr int kConnections = 16;
  constexpr auto kLoad = 30s;
  constexpr auto kPause = 3s;  // steady running before, between and after the restarts
  ServerFleet fleet(Environment{{"RATE_LIMITER_ENABLED", "false"}});
  ASSERT_TRUE(fleet.ready());
  const std::int64_t author = insertUser(fleet.db(), "roller");
  const std::int64_t post = insertPost(fleet.db(), author);
  const std::string token = accessToken(author);
  const std::string target = "/v1/posts/" + std::to_string(post);
  ASSERT_EQ(request(fleet.balancer().port(), "GET", target, {}, bearer(token)).status, 200);

  SteadyLoad load(fleet.balancer().port(), getRequest(target, token), kPerSecond, kConnections);
  std::this_thread::sleep_for(kPause);
  for (std::size_t i = 0; i < kInstances; ++i) {
    ASSERT_TRUE(fleet.restart(i));
    std::this_thread::sleep_for(kPause);
  }
  std::this_thread::sleep_until(load.started() + kLoad);
  load.stop();

  const auto figures = load.figures();
  std::ostringstream failures;
  for (const auto& failure : figures.firstFailures)
    failures << "\n  " << failure;
  EXPECT_EQ(figures.failed, 0u) << "of " << figures.sent << " requests:" << failures.str()
                                << "\nnginx error log:\n"
                                << fleet.balancer().errorLog();
  EXPECT_GT(figures.sent, 0u);

  std::size_t retried = 0;
  for (const Proxied& line : proxiedRequests(fleet.balancer().accessLog()))
    retried += line.upstreams.size() > 1;
  EXPECT_GT(retried, 0u) << "no request met a stopped instance: the restarts went unnoticed";
  for (std::size_t i = 0; i < kInstances; ++i) {
    EXPECT_NE(fleet.instance(i).stdoutText().find(target), std::string::npos)
        << "instance " << i << " served nothing after its restart";
  }

  const double seconds = std::chrono::duration<double>(figures.elapsed).count();
  RecordProperty("requests_sent", static_cast<int>(figures.sent));
  RecordProperty("requests_failed", static_cast<int>(figures.failed));
  RecordProperty("requests_retried_by_nginx", static_cast<int>(retried));
  RecordProperty("requests_per_second", static_cast<int>(figures.sent / seconds));
}

// Whether Redis holds the user cache's entry of the user with id.
bool cached(std::int64_t id) {
  const std::string& addr = testServers().redisAddr;
  const auto colon = addr.rfind(':');
  redisContext* redis =
      redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
  if (!redis || redis->err) {
    ADD_FAILURE() << "cannot connect to Redis at " << addr;
    redisFree(redis);
    return false;
  }
  auto* reply =
      static_cast<redisReply*>(redisCommand(redis, "EXISTS user-%lld", static_cast<long long>(id)));
  const bool exists = reply && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
  freeReplyObject(reply);
  redisFree(redis);
  return exists;
}

// With the user cache on, the instances share the cached user in Redis: a profile change made
// through one instance shows through the other two in the very next request.
TEST(Fleet, ProfileChangeThroughOneInstanceShowsThroughTheOthersAtOnce) {
  ServerFleet fleet(Environment{{"REDIS_ENABLED", "true"}, {"RATE_LIMITER_ENABLED", "false"}});
  ASSERT_TRUE(fleet.ready());
  const std::int64_t user = insertUser(fleet.db(), "sharer");
  const auto firstName = [&](std::size_t i) -> std::string {
    const auto reply = request(fleet.port(i), "GET", "/v1/users/me", {}, bearer(accessToken(user)));
    EXPECT_EQ(reply.status, 200) << "instance " << i << ": " << reply.body;
    const auto data = dataOf(reply);
    return data.is_object() ? std::string(data.as_object().at("first_name").as_string())
                            : std::string();
  };
  for (std::size_t i = 0; i < kInstances; ++i) {
    EXPECT_EQ(firstName(i), "First sharer") << "instance " << i;
  }
  ASSERT_TRUE(cached(user)) << "the caller lookups did not fill the cache";

  const auto changed = request(fleet.port(0), "PATCH", "/v1/users/me",
                               R"({"first_name":"Changed"})", bearer(accessToken(user)));
  ASSERT_EQ(changed.status, 200) << changed.body;
  for (std::size_t i = 1; i < kInstances; ++i) {
    EXPECT_EQ(firstName(i), "Changed") << "instance " << i;
  }
}

}  // namespace
}  // namespace quorvia::testing::content
