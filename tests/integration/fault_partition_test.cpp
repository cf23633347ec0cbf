// PostgreSQL silent on the network: packets to and from its port are dropped, so nothing is
// refused or reset. Requests fail at their statement deadline with their usual replies, nothing
// waits on a cancel that cannot arrive, dead connections are noticed by TCP itself, and service
// is back within two seconds of the heal.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <csignal>

#include "db/connection.hpp"
#include "integration/content_fixture.hpp"
#include "store/query_timeout.hpp"
#include "support/own_postgres.hpp"
#include "support/request_load.hpp"
#include "support/silent_port.hpp"
#include "support/sql_session.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = RequestLoad::Outcome;

// Beyond the statement deadline a request may take this long (a loaded two-core machine).
constexpr auto kDeadlineSlack = 1500ms;
constexpr auto kSilence = 12s;
constexpr auto kRecoveryLimit = 2s;
constexpr int kClients = 6;

long long msOf(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(FaultPartition, SilentPostgresFailsRequestsAtTheirStatementDeadlineThenRecovers) {
  OwnPostgres pg;
  ASSERT_TRUE(pg.ok());
  SqlSession sql(pg.url());
  const std::int64_t alice = freshUserID();
  ASSERT_TRUE(
      sql.exec("INSERT INTO users (id, first_name, last_name, username, email, password, "
               "is_active, role_id) VALUES ($1::bigint, 'Alice', 'Last', 'alice', "
               "'alice@example.com', convert_to($2, 'UTF8'), true, (SELECT id FROM roles WHERE "
               "name = 'user'))",
               {std::to_string(alice), std::string(kPasswordHash)}));
  const auto post = sql.queryValue(
      "INSERT INTO posts (title, content, user_id, tags) VALUES ('Notes', 'On the engine', "
      "$1::bigint, '{}') RETURNING id",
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
  SilentPort silent(pg.port());

  // The clients read the post (the caller lookup and the post's statements); the last one only
  // asks for health, which needs no database.
  const std::string token = accessToken(alice);
  const std::string target = "/v1/posts/" + *post;
  const auto isHealth = [](const Outcome& o) { return o.client == kClients; };
  RequestLoad load(kClients + 1, [&](int client, int) {
    if (client == kClients)
      return request(port, "GET", "/v1/health");
    return request(port, "GET", target, {}, bearer(token), 30s);
  });
  const auto served = [&](const Outcome& o) {
    return !isHealth(o) && o.status == 200 && o.body.find("\"On the engine\"") != std::string::npos;
  };
  ASSERT_TRUE(load.waitFor(Clock::now(), served, 10s)) << server.stderrText();

  ASSERT_TRUE(silent.drop());
  const auto dropped = Clock::now();
  std::this_thread::sleep_for(kSilence);
  ASSERT_TRUE(silent.heal());
  const auto healed = Clock::now();
  EXPECT_TRUE(load.waitFor(healed + kRecoveryLimit, served, 10s));
  std::this_thread::sleep_for(500ms);
  load.finish();

  Clock::duration slowest{};
  Clock::duration slowestHealth{};
  std::optional<Clock::time_point> firstServed;
  std::size_t failedWhileSilent = 0;
  for (const Outcome& o : load.outcomes()) {
    SCOPED_TRACE("sent " + std::to_string(msOf(o.began - dropped)) + " ms after the drop");
    if (isHealth(o)) {
      EXPECT_EQ(o.status, 200);
      if (o.began >= dropped && o.began < healed)
        slowestHealth = std::max(slowestHealth, o.took());
      continue;
    }
    // The replies of today: 401 when the caller lookup fails, 500 when the post's read does.
    EXPECT_TRUE(served(o) || o.status == 401 || o.status == 500) << o.status << " " << o.body;
    // Sent while silent and early enough to meet its deadline before the heal: failed there.
    if (o.began >= dropped && o.began + store::QueryTimeout + kDeadlineSlack <= healed) {
      slowest = std::max(slowest, o.took());
      failedWhileSilent += o.status != 200;
      EXPECT_NE(o.status, 200);
      EXPECT_LE(o.took(), store::QueryTimeout + kDeadlineSlack) << msOf(o.took()) << " ms";
    }
    if (o.began >= healed && served(o) && (!firstServed || o.began < *firstServed))
      firstServed = o.began;
    // From two seconds after the heal, everything is served.
    if (o.began >= healed + kRecoveryLimit) {
      EXPECT_TRUE(served(o)) << o.status << " " << o.body;
    }
  }
  RecordProperty("slowest_silent_ms", static_cast<int>(msOf(slowest)));
  RecordProperty("slowest_health_ms", static_cast<int>(msOf(slowestHealth)));
  EXPECT_GT(failedWhileSilent, 0u);
  EXPECT_LT(slowestHealth, 1s);
  ASSERT_TRUE(firstServed);
  RecordProperty("recovered_ms", static_cast<int>(msOf(*firstServed - healed)));
  EXPECT_LE(*firstServed - healed, kRecoveryLimit);

  ASSERT_TRUE(server.running()) << server.describeExit();
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitExit(30s), 0) << server.describeExit();
}

int socketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

// Database sockets carry TCP keepalive and a user timeout, unless the address says otherwise.
TEST(FaultPartition, DatabaseSocketsNoticeADeadPeerWithinTenSeconds) {
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  struct Case {
    std::string query;  // appended to the address
    int idle, interval, count, userTimeoutMs;
  };
  const Case cases[] = {
      {"", 5, 1, 5, 10000},
      {"&keepalives_idle=30&keepalives_interval=3&keepalives_count=2&tcp_user_timeout=20000", 30, 3,
       2, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto connection = db::Connection::open(db.url() + c.query, Clock::now() + 10s);
    ASSERT_TRUE(connection) << connection.error().text();
    const int fd = PQsocket(connection->native());
    EXPECT_EQ(socketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
    EXPECT_EQ(socketOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeoutMs);
  }
}

// An idle connection whose server went silent is found dead by keepalive, so the pool replaces
// it instead of sending a statement into the void.
TEST(FaultPartition, AnIdleConnectionToASilentServerIsFoundDead) {
  OwnPostgres pg;
  ASSERT_TRUE(pg.ok());
  auto connection = db::Connection::open(pg.url(), Clock::now() + 10s);
  ASSERT_TRUE(connection) << connection.error().text();
  ASSERT_FALSE(connection->ping(Clock::now() + 5s));
  SilentPort silent(pg.port());
  ASSERT_TRUE(silent.drop());
  const auto dropped = Clock::now();
  while (connection->stillAlive() && Clock::now() - dropped < 14s)
    std::this_thread::sleep_for(100ms);
  const auto noticed = Clock::now() - dropped;
  RecordProperty("noticed_ms", static_cast<int>(msOf(noticed)));
  EXPECT_FALSE(connection->stillAlive());
  EXPECT_LE(noticed, 12s) << msOf(noticed) << " ms";
}

}  // namespace
}  // namespace quorvia::testing::content
