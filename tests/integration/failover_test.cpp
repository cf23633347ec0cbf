// A PostgreSQL primary with a synchronous streaming standby, both the test's own, and the
// server on a DB_ADDR that names both hosts with target_session_attrs=read-write. Under reads,
// writes and readiness checks the primary stops at once and the standby is promoted: writes are
// accepted again within five seconds of the promotion, every write answered 201 is on the new
// primary exactly once, /v1/ready answers 503 only in the gap, and once the old primary is back
// as a standby the server holds no connection to it.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "integration/content_fixture.hpp"
#include "support/own_postgres.hpp"
#include "support/sql_session.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWritesBackWithin = 5s;
constexpr auto kGap = 1s;  // between the primary's stop and the promotion

struct Outcome {
  std::string role;   // "write", "read" or "ready"
  std::string title;  // of a write
  Clock::time_point began;
  Clock::time_point ended;
  int status;
};

// Threads that each send one kind of request in a loop until stopped, keeping every outcome.
class Load {
 public:
  using Send = std::function<Outcome(int serial)>;

  explicit Load(const std::vector<Send>& senders) {
    for (const Send& send : senders) {
      threads_.emplace_back([this, send] {
        for (int serial = 0; !stop_.load(); ++serial) {
          Outcome outcome = send(serial);
          const std::lock_guard lock(mutex_);
          outcomes_.push_back(std::move(outcome));
        }
      });
    }
  }
  ~Load() { stop(); }

  void stop() {
    stop_ = true;
    for (auto& thread : threads_)
      if (thread.joinable())
        thread.join();
  }

  std::vector<Outcome> outcomes() const {
    const std::lock_guard lock(mutex_);
    return outcomes_;
  }

  // Waits until an outcome of role that began at or after since has status; false after
  // timeout. Gives the first such outcome's end in ended.
  bool waitFor(std::string_view role, int status, Clock::time_point since,
               std::chrono::milliseconds timeout, Clock::time_point* ended = nullptr) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::optional<Clock::time_point> first;
      for (const Outcome& o : outcomes())
        if (o.role == role && o.status == status && o.began >= since &&
            (!first || o.ended < *first))
          first = o.ended;
      if (first) {
        if (ended)
          *ended = *first;
        return true;
      }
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

// Waits until the primary reached by admin has a standby in the given state; false after 30 s.
bool waitForStandby(SqlSession& admin, std::string_view syncState) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (admin.queryValue("SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' AND "
                         "sync_state = '" +
                         std::string(syncState) + "'") == "1")
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

long long msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TEST(Failover, APromotedStandbyTakesOverTheWrites) {
  OwnPostgres primary;
  ASSERT_TRUE(primary.ok());
  SqlSession primaryAdmin(primary.url());
  // Synchronous replication: a commit is answered only once the standby has it.
  ASSERT_TRUE(primaryAdmin.exec("ALTER SYSTEM SET synchronous_standby_names = '*'"));
  ASSERT_TRUE(primaryAdmin.exec("ALTER SYSTEM SET synchronous_commit = 'on'"));
  ASSERT_TRUE(primaryAdmin.exec("SELECT pg_reload_conf()"));
  OwnPostgres standby(OwnPostgres::StandbyOf{primary.port()});
  ASSERT_TRUE(standby.ok());
  ASSERT_TRUE(waitForStandby(primaryAdmin, "sync")) << standby.logText();

  const std::int64_t alice = freshUserID();
  ASSERT_TRUE(primaryAdmin.exec(
      "INSERT INTO users (id, first_name, last_name, username, email, password, is_active, "
      "role_id) VALUES ($1::bigint, 'Alice', 'Last', 'alice', 'alice@example.com', "
      "'\\x00', true, (SELECT id FROM roles WHERE name = 'user'))",
      {std::to_string(alice)}));
  const auto post = primaryAdmin.queryValue(
      "INSERT INTO posts (content, title, user_id) VALUES ('c', 'seed', $1::bigint) RETURNING id",
      {std::to_string(alice)});
  ASSERT_TRUE(post);

  const int port = freeTcpPort();
  const std::string both = "postgres://postgres@127.0.0.1:" + std::to_string(primary.port()) +
                           ",127.0.0.1:" + std::to_string(standby.port()) +
                           "/quorvia?sslmode=disable&target_session_attrs=read-write";
  ServerProcess server({{"DB_ADDR", both},
                        {"BASIC_AUTH_PASSWORD", "metrics-password"},
                        {"AUTH_TOKEN_SECRET", std::string(kSecret)},
                        {"AUTH_TOKEN_AUD", std::string(kAudience)},
                        {"AUTH_TOKEN_ISS", std::string(kIssuer)},
                        {"RATE_LIMITER_ENABLED", "false"},
                        {"ADDR", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();

  const std::string token = accessToken(alice);
  const auto timed = [&](std::string role, std::string title, auto call) {
    Outcome o{std::move(role), std::move(title), Clock::now(), {}, 0};
    o.status = call().status;
    o.ended = Clock::now();
    return o;
  };
  const auto writer = [&](int id) -> Load::Send {
    return [&, id](int serial) {
      const std::string title = "w-" + std::to_string(id) + "-" + std::to_string(serial);
      return timed("write", title, [&] {
        return request(port, "POST", "/v1/posts",
                       R"({"title":")" + title + R"(","content":"c","tags":[]})", bearer(token));
      });
    };
  };
  const Load::Send reader = [&](int) {
    return timed("read", "",
                 [&] { return request(port, "GET", "/v1/posts/" + *post, {}, bearer(token)); });
  };
  const Load::Send ready = [&](int) {
    std::this_thread::sleep_for(20ms);
    return timed("ready", "", [&] { return request(port, "GET", "/v1/ready"); });
  };
  Load load({writer(0), writer(1), writer(2), reader, reader, ready});
  ASSERT_TRUE(load.waitFor("write", 201, Clock::now(), 20s)) << server.stderrText();
  ASSERT_TRUE(load.waitFor("ready", 200, Clock::now(), 20s)) << server.stderrText();
  std::this_thread::sleep_for(500ms);

  const auto stopping = Clock::now();
  ASSERT_TRUE(primary.stop("immediate"));
  std::this_thread::sleep_for(kGap);
  ASSERT_TRUE(standby.promote());
  const auto promoted = Clock::now();
  Clock::time_point writesBack{};
  EXPECT_TRUE(load.waitFor("write", 201, promoted, 20s, &writesBack)) << server.stderrText();
  Clock::time_point readyBack{};
  EXPECT_TRUE(load.waitFor("ready", 200, promoted, 20s, &readyBack)) << server.stderrText();
  std::this_thread::sleep_for(500ms);

  // The old primary comes back as the new one's standby, on its old address.
  SqlSession newPrimaryAdmin(standby.url());
  ASSERT_TRUE(primary.becomeStandbyOf(standby.port()));
  ASSERT_TRUE(waitForStandby(newPrimaryAdmin, "async")) << primary.logText();
  const auto oldBack = Clock::now();
  std::this_thread::sleep_for(1500ms);
  load.stop();

  const auto outcomes = load.outcomes();
  std::set<std::string> answered201;
  std::map<std::string, std::map<int, int>> statuses;  // role -> status -> count
  for (const Outcome& o : outcomes) {
    ++statuses[o.role][o.status];
    if (o.role == "write" && o.status == 201)
      answered201.insert(o.title);
    if (o.role == "ready" && o.status != 200) {
      // Only in the gap: from the stop until readiness came back after the promotion.
      EXPECT_EQ(o.status, 503);
      EXPECT_GE(o.ended, stopping) << msBetween(stopping, o.ended) << " ms after the stop";
      EXPECT_LE(o.began, readyBack) << msBetween(readyBack, o.began) << " ms after it was back";
    }
    if (o.began >= oldBack) {
      EXPECT_EQ(o.status, o.role == "write" ? 201 : 200)
          << o.role << " after the old primary came back";
    }
  }
  EXPECT_GT(statuses["ready"][503], 0) << "readiness never noticed the gap";
  EXPECT_LE(writesBack - promoted, kWritesBackWithin);

  // Every write answered 201 is on the new primary, once.
  EXPECT_EQ(newPrimaryAdmin.queryValue("SELECT count(*) - count(DISTINCT title) FROM posts"), "0")
      << "a write is stored twice";
  std::set<std::string> stored;
  std::istringstream titles(
      newPrimaryAdmin.queryValue("SELECT string_agg(title, ' ') FROM posts WHERE title LIKE 'w-%'")
          .value_or(""));
  for (std::string title; titles >> title;)
    stored.insert(title);
  std::size_t missing = 0;
  for (const std::string& title : answered201)
    missing += !stored.contains(title);
  EXPECT_EQ(missing, 0u) << "of " << answered201.size() << " writes answered 201";

  // Nothing of the server is connected to the old primary, now a standby.
  SqlSession oldPrimary(primary.url());
  EXPECT_EQ(oldPrimary.queryValue("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                  "'quorvia' AND backend_type = 'client backend' AND pid <> "
                                  "pg_backend_pid()"),
            "0");

  RecordProperty("writes_back_ms_after_promotion",
                 static_cast<int>(msBetween(promoted, writesBack)));
  RecordProperty("ready_back_ms_after_promotion", static_cast<int>(msBetween(promoted, readyBack)));
  RecordProperty("writes_answered_201", static_cast<int>(answered201.size()));
  RecordProperty("ready_503", statuses["ready"][503]);
  std::cerr << "failover: writes back " << msBetween(promoted, writesBack)
            << " ms after the promotion, ready back " << msBetween(promoted, readyBack) << " ms; "
            << answered201.size() << " writes answered 201, " << stored.size()
            << " stored; statuses:";
  for (const auto& [role, counts] : statuses) {
    std::cerr << " " << role;
    for (const auto& [status, count] : counts)
      std::cerr << " " << status << "x" << count;
  }
  std::cerr << "\n";
}

}  // namespace
}  // namespace quorvia::testing::content
