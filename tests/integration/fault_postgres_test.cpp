// The real server while its PostgreSQL goes away: a cluster of the test's own stopped and
// started again under a steady stream of requests, and single backends terminated in the middle
// of a request. Requests fail with their documented replies while the database is gone, nothing
// crashes, and the server recovers on its own, preparing its statements on the new connections.
// While the database cannot be reached the server tries it a few times a second rather than once
// per request, and folds its error lines into one a second.

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>

#include "integration/content_fixture.hpp"
#include "store/password.hpp"
#include "support/counting_listener.hpp"
#include "support/fake_sendgrid.hpp"
#include "support/own_postgres.hpp"
#include "support/sql_session.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kExitTimeout = 30s;
// Requests sent this long after PostgreSQL accepts connections again, or sooner, succeed.
constexpr auto kRecoveryLimit = 2s;
constexpr std::string_view kPassword = "Secret1!";

// What the server's log must never show: a statement run on a connection that has not
// prepared it, or prepared twice.
constexpr std::string_view kPreparedStatementError = "prepared statement";

// One kind of request of the steady stream, with its reply while the database serves and those
// while it is gone.
struct RequestKind {
  std::string name;
  std::function<HttpResponse(int port, int serial)> send;
  int served;
  std::vector<int> down;

  bool refused(int status) const {
    return std::find(down.begin(), down.end(), status) != down.end();
  }
};

struct Outcome {
  std::size_t kind;
  Clock::time_point began;
  Clock::time_point ended;
  int status;
};

// Runs every kind of request in a loop of its own until stopped, and keeps every outcome.
class RequestStream {
 public:
  RequestStream(int port, const std::vector<RequestKind>& kinds) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      threads_.emplace_back([this, port, k, &kinds] {
        for (int serial = 0; !stop_.load(); ++serial) {
          const auto began = Clock::now();
          const HttpResponse reply = kinds[k].send(port, serial);
          const std::lock_guard lock(mutex_);
          outcomes_.push_back({k, began, Clock::now(), reply.status});
        }
      });
    }
  }
  ~RequestStream() { finish(); }

  void finish() {
    stop_ = true;
    for (auto& thread : threads_)
      if (thread.joinable())
        thread.join();
  }

  std::vector<Outcome> outcomes() const {
    const std::lock_guard lock(mutex_);
    return outcomes_;
  }

  // Waits until every kind has an outcome that began at or after since and passes test;
  // false after timeout.
  bool waitForEach(std::size_t kinds, Clock::time_point since,
                   const std::function<bool(const Outcome&)>& test,
                   std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::vector<bool> seen(kinds, false);
      for (const Outcome& o : outcomes())
        if (o.began >= since && test(o))
          seen[o.kind] = true;
      if (std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }))
        return true;
      if (Clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

std::string credentials(const std::string& email) {
  return R"({"email":")" + email + R"(","password":")" + std::string(kPassword) + R"("})";
}

std::string registration(const std::string& username) {
  return R"({"first_name":"First","last_name":"Last","username":")" + username + R"(","email":")" +
         username + R"(@example.com","password":")" + std::string(kPassword) + R"("})";
}

long long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TEST(FaultPostgres, StoppedWhileRequestsRunThenBackWithinTwoSeconds) {
  OwnPostgres pg;
  ASSERT_TRUE(pg.ok());
  SqlSession db(pg.url());
  // A cheap hash: the log-in compares it on every round.
  const auto hash = store::bcryptHash(kPassword, 4);
  ASSERT_TRUE(hash) << hash.error().text();
  const std::int64_t alice = freshUserID();
  ASSERT_TRUE(
      db.exec("INSERT INTO users (id, first_name, last_name, username, email, password, is_active, "
              "role_id) VALUES ($1::bigint, 'Alice', 'Last', 'alice', 'alice@example.com', "
              "convert_to($2, 'UTF8'), true, (SELECT id FROM roles WHERE name = 'user'))",
              {std::to_string(alice), *hash}));

  FakeSendGrid sendGrid;
  const int port = freeTcpPort();
  ServerProcess server({{"DB_ADDR", pg.url()},
                        {"BASIC_AUTH_PASSWORD", "metrics-password"},
                        {"AUTH_TOKEN_SECRET", std::string(kSecret)},
                        {"AUTH_TOKEN_AUD", std::string(kAudience)},
                        {"AUTH_TOKEN_ISS", std::string(kIssuer)},
                        {"RATE_LIMITER_ENABLED", "false"},
                        {"SENDGRID_BASE_URL", sendGrid.baseURL()},
                        {"ADDR", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();

  const std::string token = accessToken(alice);
  const std::string run = std::to_string(::getpid());
  // The caller lookup of the bearer middleware and the log-in read through prepared
  // statements, the registration through a transaction and prepared inserts.
  const std::vector<RequestKind> kinds = {
      // 401 when the bearer middleware cannot read the caller, 500 when the handler's own read
      // of the record fails.
      {"profile",
       [&](int p, int) { return request(p, "GET", "/v1/users/me", {}, bearer(token)); },
       200,
       {401, 500}},
      {"log-in",
       [&](int p, int) {
         return request(p, "POST", "/v1/authentication/token", credentials("alice@example.com"),
                        {{"Content-Type", "application/json"}});
       },
       201,
       {500}},
      {"registration",
       [&](int p, int serial) {
         return request(p, "POST", "/v1/authentication/register",
                        registration("u" + run + "x" + std::to_string(serial)),
                        {{"Content-Type", "application/json"}});
       },
       201,
       {500}},
  };
  const auto served = [&](const Outcome& o) { return o.status == kinds[o.kind].served; };
  const auto refused = [&](const Outcome& o) { return kinds[o.kind].refused(o.status); };

  RequestStream stream(port, kinds);
  const auto begin = Clock::now();
  ASSERT_TRUE(stream.waitForEach(kinds.size(), begin, served, 20s)) << server.stderrText();

  ASSERT_TRUE(pg.stop("fast"));
  const auto stopped = Clock::now();
  ASSERT_TRUE(stream.waitForEach(kinds.size(), stopped, refused, 20s)) << server.stderrText();
  std::this_thread::sleep_for(300ms);

  const auto starting = Clock::now();
  ASSERT_TRUE(pg.start());
  const auto accepting = Clock::now();
  EXPECT_TRUE(stream.waitForEach(kinds.size(), accepting, served, 20s)) << server.stderrText();
  std::this_thread::sleep_for(300ms);
  stream.finish();

  const auto outcomes = stream.outcomes();
  // Per kind, the earliest request sent after PostgreSQL came back that succeeded.
  std::vector<std::optional<Outcome>> recovered(kinds.size());
  for (const Outcome& o : outcomes) {
    const RequestKind& kind = kinds[o.kind];
    SCOPED_TRACE(kind.name + " begun " + std::to_string(millisecondsBetween(begin, o.began)) +
                 " ms after the first request");
    // Every request got one of its replies: no dropped connection, no other status.
    EXPECT_TRUE(o.status == kind.served || kind.refused(o.status)) << o.status;
    if (o.began >= stopped && o.ended <= starting) {
      EXPECT_TRUE(kind.refused(o.status)) << o.status << " while PostgreSQL was down";
    }
    auto& first = recovered[o.kind];
    if (o.began >= accepting && o.status == kind.served && (!first || o.began < first->began))
      first = o;
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    SCOPED_TRACE(kinds[k].name);
    ASSERT_TRUE(recovered[k].has_value());
    EXPECT_LE(recovered[k]->began - accepting, kRecoveryLimit);
    RecordProperty("recovered_ms_" + kinds[k].name,
                   static_cast<int>(millisecondsBetween(accepting, recovered[k]->ended)));
    // From then on every request of the kind succeeded.
    for (const Outcome& o : outcomes) {
      if (o.kind == k && o.began > recovered[k]->began) {
        EXPECT_EQ(o.status, kinds[k].served);
      }
    }
  }

  const std::string log = server.stderrText();
  EXPECT_EQ(log.find(kPreparedStatementError), std::string::npos) << log;
  ASSERT_TRUE(server.running()) << server.describeExit();
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitExit(kExitTimeout), 0) << server.describeExit();
}

// An immediate restart under load (pg_ctl stop -m immediate, then start), and in between a port
// that accepts and at once closes every connection, which counts how often the server tries the
// database. While it cannot be reached, the server keeps a few attempts in flight instead of one
// per request, every request fails at once with its usual reply, and each reply's error lines
// are folded into one a second with a count. Within half a second of PostgreSQL accepting again,
// every request is served.
TEST(FaultPostgres, ImmediateRestartMeetsFewConnectionAttemptsAndRecoversAtOnce) {
  constexpr auto kOutage = 2s;
  constexpr auto kFastRecovery = 500ms;
  constexpr double kMostAttemptsPerSecond = 25;  // a few in flight, spaced, not one per request
  constexpr auto kFailFast = 500ms;              // p99 of the refused requests, ASan build
  OwnPostgres pg;
  ASSERT_TRUE(pg.ok());
  SqlSession db(pg.url());
  const auto hash = store::bcryptHash(kPassword, 4);
  ASSERT_TRUE(hash) << hash.error().text();
  const std::int64_t alice = freshUserID();
  ASSERT_TRUE(
      db.exec("INSERT INTO users (id, first_name, last_name, username, email, password, is_active, "
              "role_id) VALUES ($1::bigint, 'Alice', 'Last', 'alice', 'alice@example.com', "
              "convert_to($2, 'UTF8'), true, (SELECT id FROM roles WHERE name = 'user'))",
              {std::to_string(alice), *hash}));
  const auto post = db.queryValue(
      "INSERT INTO posts (content, title, user_id) VALUES ('c', 't', $1::bigint) RETURNING id",
      {std::to_string(alice)});
  ASSERT_TRUE(post);

  const int port = freeTcpPort();
  ServerProcess server({{"DB_ADDR", pg.url()},
                        {"BASIC_AUTH_PASSWORD", "metrics-password"},
                        {"AUTH_TOKEN_SECRET", std::string(kSecret)},
                        {"AUTH_TOKEN_AUD", std::string(kAudience)},
                        {"AUTH_TOKEN_ISS", std::string(kIssuer)},
                        {"RATE_LIMITER_ENABLED", "false"},
                        {"ADDR", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();

  const std::string token = accessToken(alice);
  const RequestKind profile{
      "profile",
      [&](int p, int) { return request(p, "GET", "/v1/users/me", {}, bearer(token)); },
      200,
      {401, 500}};
  const RequestKind postRead{
      "post read",
      [&](int p, int) { return request(p, "GET", "/v1/posts/" + *post, {}, bearer(token)); },
      200,
      {401, 500}};
  const RequestKind logIn{"log-in",
                          [&](int p, int) {
                            return request(p, "POST", "/v1/authentication/token",
                                           credentials("alice@example.com"),
                                           {{"Content-Type", "application/json"}});
                          },
                          201,
                          {500}};
  const std::vector<RequestKind> kinds = {profile,  profile,  profile, postRead,
                                          postRead, postRead, logIn,   logIn};
  const auto served = [&](const Outcome& o) { return o.status == kinds[o.kind].served; };

  RequestStream stream(port, kinds);
  ASSERT_TRUE(stream.waitForEach(kinds.size(), Clock::now(), served, 20s)) << server.stderrText();

  // The cluster commits without waiting for its WAL: what the test wrote must be on disk before
  // an immediate stop.
  ASSERT_TRUE(db.exec("CHECKPOINT"));
  ASSERT_TRUE(pg.stop("immediate"));
  CountingListener unreachable(pg.port());
  ASSERT_TRUE(unreachable.ok());
  const auto outageBegan = Clock::now();
  const auto outageBeganWall = std::chrono::system_clock::now();
  std::this_thread::sleep_for(kOutage);
  unreachable.stop();
  const auto outageEnded = Clock::now();
  const auto outageEndedWall = std::chrono::system_clock::now();
  ASSERT_TRUE(pg.start());
  const auto accepting = Clock::now();
  EXPECT_TRUE(stream.waitForEach(kinds.size(), accepting, served, 20s)) << server.stderrText();
  std::this_thread::sleep_for(kFastRecovery + 300ms);
  stream.finish();

  // Attempts while the port only closed connections.
  const double outageSeconds = std::chrono::duration<double>(outageEnded - outageBegan).count();
  const double attemptsPerSecond =
      static_cast<double>(unreachable.accepted().size()) / outageSeconds;
  std::vector<Clock::duration> refusedTimes;
  std::size_t unexpected = 0;
  std::optional<Clock::time_point> firstServed;
  std::size_t failedAfterRecovery = 0;
  for (const Outcome& o : stream.outcomes()) {
    const RequestKind& kind = kinds[o.kind];
    unexpected += o.status != kind.served && !kind.refused(o.status);
    if (o.began >= outageBegan && o.ended <= outageEnded) {
      EXPECT_TRUE(kind.refused(o.status)) << kind.name << ": " << o.status;
      refusedTimes.push_back(o.ended - o.began);
    }
    if (o.began >= accepting && o.status == kind.served && (!firstServed || o.began < *firstServed))
      firstServed = o.began;
    failedAfterRecovery += o.began >= accepting + kFastRecovery && o.status != kind.served;
  }
  EXPECT_EQ(unexpected, 0u);
  ASSERT_FALSE(refusedTimes.empty());
  std::sort(refusedTimes.begin(), refusedTimes.end());
  const auto p99 = refusedTimes[refusedTimes.size() * 99 / 100];
  const double requestsPerSecond = static_cast<double>(refusedTimes.size()) / outageSeconds;
  EXPECT_LE(attemptsPerSecond, kMostAttemptsPerSecond)
      << "while " << requestsPerSecond << " requests a second were refused";
  EXPECT_LT(p99, kFailFast);
  ASSERT_TRUE(firstServed);
  EXPECT_LE(*firstServed - accepting, kFastRecovery);
  EXPECT_EQ(failedAfterRecovery, 0u);

  // Error lines of the outage, by message; the first moments, when connections in use broke,
  // are left out.
  const double from =
      std::chrono::duration<double>(outageBeganWall.time_since_epoch()).count() + 0.2;
  const double to = std::chrono::duration<double>(outageEndedWall.time_since_epoch()).count();
  std::map<std::string, int> lines;
  std::map<std::string, std::int64_t> counted;
  const std::string log = server.stderrText();
  for (const auto& line : jsonLines(log)) {
    if (!line.contains("ts") || !line.contains("msg") || line.at("ts").to_number<double>() < from ||
        line.at("ts").to_number<double>() > to)
      continue;
    const std::string msg(line.at("msg").as_string());
    if (msg != "internal server error" && msg != "unauthorized")
      continue;
    ++lines[msg];
    if (line.contains("count"))
      counted[msg] += line.at("count").to_number<std::int64_t>();
  }
  const int mostLines = static_cast<int>(to - from) + 2;
  for (const auto& [msg, count] : lines) {
    SCOPED_TRACE(msg);
    EXPECT_LE(count, mostLines);
    EXPECT_GE(counted[msg], count);  // each folded line says how many requests it stands for
    RecordProperty("outage_lines_" + msg.substr(0, msg.find(' ')), count);
  }
  EXPECT_EQ(log.find(kPreparedStatementError), std::string::npos);

  RecordProperty("outage_requests_per_second", static_cast<int>(requestsPerSecond));
  RecordProperty("outage_connection_attempts_per_second", static_cast<int>(attemptsPerSecond));
  RecordProperty(
      "outage_refused_p99_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(p99).count()));
  RecordProperty("recovered_ms", static_cast<int>(millisecondsBetween(accepting, *firstServed)));
  std::cerr << "outage: " << requestsPerSecond << " refused requests/s, " << attemptsPerSecond
            << " connection attempts/s, p99 "
            << std::chrono::duration_cast<std::chrono::microseconds>(p99).count()
            << " us; lines internal=" << lines["internal server error"]
            << " unauthorized=" << lines["unauthorized"] << "; first served "
            << millisecondsBetween(accepting, *firstServed) << " ms after accepting\n";
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitExit(kExitTimeout), 0) << server.describeExit();
}

// A backend that the database administrator terminates while a request waits on it: that
// request answers 500 and the same request succeeds right afterwards on a new connection, which
// prepares what it runs.
TEST(FaultPostgres, ABackendTerminatedMidRequestFailsThatRequestOnly) {
  ContentServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  const std::int64_t alice = insertUser(server.db(), "alice");
  const std::int64_t post = insertPost(server.db(), alice);

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string lock;  // taken in the test's transaction, so the request's statement waits
    int afterwards;
  };
  const std::vector<Case> cases = {
      {"post lookup, a plain statement", "GET", "/v1/posts/" + std::to_string(post), "",
       "LOCK TABLE posts IN ACCESS EXCLUSIVE MODE", 200},
      {"profile update, a prepared statement", "PATCH", "/v1/users/me", R"({"first_name":"Ada"})",
       "SELECT id FROM users WHERE id = " + std::to_string(alice) + " FOR UPDATE", 200},
  };
  std::size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlSession locker(server.db().url());
    SqlSession watcher(server.db().url());
    ASSERT_TRUE(locker.exec("BEGIN"));
    ASSERT_TRUE(locker.exec(c.lock));
    auto reply = std::async(std::launch::async,
                            [&] { return server.call(c.method, c.target, alice, c.body); });

    std::optional<std::string> waiting;
    const auto giveUp = Clock::now() + 10s;
    while (!waiting && Clock::now() < giveUp) {
      waiting = watcher.queryValue(
          "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
          "wait_event_type = 'Lock' AND pid <> pg_backend_pid() LIMIT 1");
      if (!waiting)
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(waiting) << "the request never waited on the lock";
    ASSERT_EQ(watcher.queryValue("SELECT pg_terminate_backend($1::int, 5000)", {*waiting}), "t");

    const HttpResponse failed = reply.get();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":\"internal server error\"}\n");
    const std::string logged = server.logError("internal server error", ++failures);
    EXPECT_NE(logged.find("terminating connection"), std::string::npos) << logged;
    ASSERT_TRUE(locker.exec("COMMIT"));

    const HttpResponse again = server.call(c.method, c.target, alice, c.body);
    EXPECT_EQ(again.status, c.afterwards) << again.body;
  }
  EXPECT_EQ(server.db().queryValue("SELECT first_name FROM users WHERE id = $1::bigint",
                                   {std::to_string(alice)}),
            "Ada");
  const std::string log = server.process().stderrText();
  EXPECT_EQ(log.find(kPreparedStatementError), std::string::npos) << log;
  std::size_t internalErrors = 0;
  for (const auto& line : jsonLines(log))
    internalErrors += line.contains("msg") && line.at("msg") == "internal server error";
  EXPECT_EQ(internalErrors, failures);
}

}  // namespace
}  // namespace quorvia::testing::content
