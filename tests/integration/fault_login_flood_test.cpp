// The real server, cache off, under a flood of log-ins with a wrong password for one account
// while others reset their passwords: bcrypt's bounded queue refuses what it cannot take soon
// with 503 and "Retry-After", no database connection waits for bcrypt, everyone else is served
// quickly throughout, memory stays flat, and once the flood's clients have gone the server is
// idle at once: queued work of clients that left is skipped.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <mutex>
#include <queue>
#include <random>
#include <thread>

#include "integration/content_fixture.hpp"
#include "support/proc_stat.hpp"
#include "util/crypto.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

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
constexpr unsigned kRetrySpreadUs = 4000000;
// The flood's priority: as low as the server's bcrypt threads.
constexpr int kFloodNice = 10;

const std::string kNewPassword = "NewSecret1!";

// Sets the soft limit of open files of this process to its hard limit.
bool raiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed)
    return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The status code and Retry-After of a whole response at the start of buffer, and its length;
// nullopt while it is incomplete.
struct Parsed {
  int status = 0;
  bool retryAfter = false;
  std::size_t length = 0;
};
std::optional<Parsed> parseResponse(const std::string& buffer) {
  const auto headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos || buffer.size() < 12)
    return std::nullopt;
  Parsed parsed;
  parsed.status = std::atoi(buffer.c_str() + 9);
  std::string head = buffer.substr(0, headEnd);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  parsed.retryAfter = head.find("\r\nretry-after: 1") != std::string::npos;
  std::size_t bodyLength = 0;
  if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos)
    bodyLength = std::stoul(head.substr(at + 18));
  parsed.length = headEnd + 4 + bodyLength;
  if (buffer.size() < parsed.length)
    return std::nullopt;
  return parsed;
}

// Clients that log in again and again over kept-alive connections, all driven by one thread
// through epoll: after a 401 at once, after a 503 when its "Retry-After" has passed (plus a
// random part of four seconds, as polite clients spread their retries). Then they all go away at
// once, each with a log-in sent and not yet answered.
class LogInFlood {
 public:
  struct Tally {
    int unauthorized = 0;     // 401: bcrypt compared the password
    int unavailable = 0;      // 503 with Retry-After: the queue was full
    int other = 0;            // anything else, a 503 without Retry-After included
    int lostConnections = 0;  // closed by the server
  };

  LogInFlood(int port, int clients, std::string request)
      : request_(std::move(request)), epoll_(::epoll_create1(EPOLL_CLOEXEC)), clients_(clients) {
    for (Client& c : clients_) {
      c.fd = connectLoopback(port);
      if (c.fd < 0) {
        ++tally_.lostConnections;
        continue;
      }
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = &c;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    }
  }
  ~LogInFlood() {
    goAway();
    ::close(epoll_);
  }

  // Floods for duration; the first sends are spread over its first seconds, as the retries
  // are.
  void run(Clock::duration duration) {
    std::mt19937 random(7);
    const auto start = Clock::now();
    for (Client& c : clients_)
      schedule(c, start + std::chrono::microseconds(random() % kRetrySpreadUs));
    const auto end = start + duration;
    std::vector<epoll_event> events(256);
    while (Clock::now() < end) {
      const auto now = Clock::now();
      while (!due_.empty() && due_.top().first <= now) {
        Client& c = *due_.top().second;
        due_.pop();
        if (c.fd >= 0)
          send(c);
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1);
      for (int i = 0; i < n; ++i)
        receive(*static_cast<Client*>(events[i].data.ptr), random);
    }
  }

  // Every client sends one more log-in, then all close without waiting for the answers.
  void goAway() {
    for (Client& c : clients_) {
      if (c.fd < 0)
        continue;
      if (!c.waiting)
        static_cast<void>(::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL));
      ::close(c.fd);
      c.fd = -1;
    }
  }

  const Tally& tally() const { return tally_; }

 private:
  struct Client {
    int fd = -1;
    bool waiting = false;
    std::string received;
  };

  void schedule(Client& c, Clock::time_point at) { due_.emplace(at, &c); }

  void send(Client& c) {
    // A log-in request is far smaller than a socket's send buffer.
    if (::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      lose(c);
      return;
    }
    c.waiting = true;
  }

  void receive(Client& c, std::mt19937& random) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        lose(c);
        return;
      }
      break;
    }
    while (const auto parsed = parseResponse(c.received)) {
      c.received.erase(0, parsed->length);
      c.waiting = false;
      const auto now = Clock::now();
      if (parsed->status == 401) {
        ++tally_.unauthorized;
        schedule(c, now);
      } else if (parsed->status == 503 && parsed->retryAfter) {
        ++tally_.unavailable;
        schedule(c, now + 1s + std::chrono::microseconds(random() % kRetrySpreadUs));
      } else {
        ++tally_.other;
        schedule(c, now + 1s);
      }
    }
  }

  void lose(Client& c) {
    ++tally_.lostConnections;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
  }

  // Sends by when they are due, the earliest first.
  using Due = std::pair<Clock::time_point, Client*>;
  struct Later {
    bool operator()(const Due& a, const Due& b) const { return a.first > b.first; }
  };

  std::string request_;
  int epoll_;
  std::vector<Client> clients_;
  std::priority_queue<Due, std::vector<Due>, Later> due_;
  Tally tally_;
};

// Latencies of one kind of request, sent one after another on a kept-alive connection until
// stop is set.
struct Probe {
  std::vector<Clock::duration> latencies;
  std::vector<int> unexpected;  // statuses other than 200; 0 for a lost reply
};
Probe probe(int port, const std::string& request, std::chrono::milliseconds every,
            const std::atomic<bool>& stop) {
  Probe result;
  HttpConnection conn;
  while (!stop.load()) {
    if (!conn.isOpen() && !conn.connect(port)) {
      result.unexpected.push_back(0);
      return result;
    }
    const auto sent = Clock::now();
    std::optional<HttpResponse> reply;
    if (conn.send(request))
      reply = conn.readResponse();
    result.latencies.push_back(Clock::now() - sent);
    if (!reply || reply->status != 200) {
      result.unexpected.push_back(reply ? reply->status : 0);
      conn.close();
    }
    std::this_thread::sleep_for(every);
  }
  return result;
}

Clock::duration percentile(std::vector<Clock::duration> values, double share) {
  if (values.empty())
    return Clock::duration::max();
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
long long us(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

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
  LogInFlood flood(server.port(), kFloodClients,
                   "POST /v1/authentication/token HTTP/1.1\r\nHost: test\r\nContent-Type: "
                   "application/json\r\nContent-Length: " +
                       std::to_string(logIn.size()) + "\r\n\r\n" + logIn);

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
