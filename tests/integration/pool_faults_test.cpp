// Faults between the pool and the database: statements past their deadline, backends that go
// away, a database that cannot be reached or statements that cannot be prepared. Each ends by
// showing that the next call works again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "store/errors.hpp"
#include "store/query_timeout.hpp"
#include "store/store_testing.hpp"

namespace quorvia::db {
namespace {

using namespace std::chrono_literals;

class PoolFaults : public store::testing::StoreTest {
 protected:
  std::string backendPid() {
    const Reply reply = await(pool->query(util::Clock::now() + 5s, "SELECT pg_backend_pid()", {}));
    EXPECT_FALSE(reply.error) << reply.error.text();
    return reply.error ? "" : std::string(reply.rows.value(0, 0));
  }

  std::int64_t activeStatements() {
    return count(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "pid <> pg_backend_pid() AND state = 'active'");
  }
};

// A store statement that outlives QueryTimeout is cancelled on the server after about five
// seconds; the one connection of the pool then runs the same prepared statement again.
TEST_F(PoolFaults, AStatementPastQueryTimeoutIsCancelledAndItsConnectionReused) {
  open({.maxOpen = 1, .maxIdle = 1});
  const std::int64_t id = insertUser("slow");
  auto user = await(storage.Users->GetByID(deadline, id));
  ASSERT_TRUE(user) << user.error().text();
  ASSERT_TRUE(
      db.exec("CREATE FUNCTION slow_update() RETURNS trigger LANGUAGE plpgsql AS "
              "$$ BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$"));
  ASSERT_TRUE(db.exec(
      "CREATE TRIGGER slow BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION slow_update()"));

  const util::Deadline request = util::Clock::now() + 60s;
  user->Username = "renamed";
  const auto start = util::Clock::now();
  const util::Error error = await(storage.Users->Update(request, *user));
  const auto took = util::Clock::now() - start;
  EXPECT_TRUE(is(error, util::ErrDeadlineExceeded())) << error.text();
  EXPECT_EQ(error.text(), "context deadline exceeded");
  EXPECT_GE(took, store::QueryTimeout);
  EXPECT_LT(took, 30s);  // cancelled, not waited out
  EXPECT_EQ(activeStatements(), 0);
  EXPECT_EQ(db.queryValue("SELECT username FROM users WHERE id = $1", {std::to_string(id)}),
            "slow");

  ASSERT_TRUE(db.exec("DROP TRIGGER slow ON users"));
  const util::Error again = await(storage.Users->Update(request, *user));
  EXPECT_FALSE(again) << again.text();
  auto read = await(storage.Users->GetByID(request, id));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->Username, "renamed");
  const PoolStats stats = pool->stats();
  EXPECT_EQ(stats.OpenConnections, 1);
  EXPECT_EQ(stats.MaxIdleClosed, 0);
}

// An earlier request deadline wins over QueryTimeout, also for the first run of a prepared
// statement on its connection.
TEST_F(PoolFaults, TheRequestDeadlineCutsAPreparedStatementShort) {
  open({.maxOpen = 1, .maxIdle = 1}, false);
  const std::string sleep = "SELECT pg_sleep($1)";
  const auto start = util::Clock::now();
  const Reply cut = await(pool->query(util::Clock::now() + 300ms, sleep, {db::text("10")}));
  EXPECT_TRUE(is(cut.error, util::ErrDeadlineExceeded())) << cut.error.text();
  EXPECT_LT(util::Clock::now() - start, 5s);
  EXPECT_EQ(activeStatements(), 0);

  const Reply quick = await(pool->query(util::Clock::now() + 5s, sleep, {db::text("0")}));
  EXPECT_FALSE(quick.error) << quick.error.text();
  EXPECT_EQ(pool->stats().OpenConnections, 1);

  // A deadline that has passed already sends nothing.
  const Reply late = await(pool->query(util::Clock::now() - 1ms, sleep, {db::text("0")}));
  EXPECT_TRUE(is(late.error, util::ErrDeadlineExceeded()));
}

TEST_F(PoolFaults, AnIdleConnectionWhoseBackendWasTerminatedIsReplaced) {
  open({.maxOpen = 1, .maxIdle = 1});
  const std::int64_t id = insertUser("kept");
  const std::string before = backendPid();
  ASSERT_EQ(db.queryValue("SELECT pg_terminate_backend($1, 5000)", {before}), "t");

  auto user = await(storage.Users->GetByID(deadline, id));
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->Username, "kept");
  EXPECT_NE(backendPid(), before);
  EXPECT_EQ(pool->stats().OpenConnections, 1);
}

TEST_F(PoolFaults, ABackendTerminatedMidStatementFailsThatCallOnly) {
  open({.maxOpen = 1, .maxIdle = 1});
  const std::string pid = backendPid();
  auto running = std::async(std::launch::async, [this] {
    return await(pool->query(util::Clock::now() + 30s, "SELECT pg_sleep(20)", {}));
  });
  const auto giveUp = util::Clock::now() + 10s;
  while (activeStatements() == 0 && util::Clock::now() < giveUp)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(db.queryValue("SELECT pg_terminate_backend($1, 5000)", {pid}), "t");
  const Reply failed = running.get();
  ASSERT_TRUE(failed.error);
  EXPECT_FALSE(is(failed.error, util::ErrDeadlineExceeded())) << failed.error.text();
  EXPECT_EQ(pool->stats().OpenConnections, 0);  // discarded, not put back

  const std::int64_t id = insertUser("after");
  auto user = await(storage.Users->GetByID(deadline, id));
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(pool->stats().OpenConnections, 1);
}

TEST(PoolStart, NewFailsWithinItsPingDeadline) {
  util::WorkPool blocking(1);
  // Nothing listens: refused at once.
  const int closedPort = quorvia::testing::freeTcpPort();
  auto refused =
      db::New("postgres://postgres@127.0.0.1:" + std::to_string(closedPort) + "/x?sslmode=disable",
              2, 2, 15min, blocking);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text().empty());

  // A listener that never answers: the ping gives up after five seconds.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const auto start = util::Clock::now();
  auto silent = db::New("postgres://postgres@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                            "/x?sslmode=disable",
                        2, 2, 15min, blocking);
  const auto took = util::Clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(is(silent.error(), util::ErrDeadlineExceeded())) << silent.error().text();
  EXPECT_GE(took, kPingTimeout);
  EXPECT_LT(took, kPingTimeout + 3s);
}

// A statement that cannot be prepared at start fails the whole bundle with the database's
// error; the statements of a later store are not tried then. Without named statements the texts
// are checked all the same, through the unnamed one.
TEST_F(PoolFaults, NewStorageFailsWhenAStatementCannotBePrepared) {
  struct Case {
    std::string change;
    std::string named;  // the error names it
  };
  const std::vector<Case> cases = {
      {"DROP TABLE password_reset_requests", "password_reset_requests"},
      {"ALTER TABLE roles RENAME COLUMN description TO about", "description"},
  };
  for (const StatementMode mode : {StatementMode::prepared, StatementMode::unnamed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.change + (mode == StatementMode::unnamed ? ", unnamed" : ", prepared"));
      quorvia::testing::TestDatabase database;
      ASSERT_TRUE(database.exec(c.change));
      auto opened = db::New(PoolOptions{database.url(), 2, 2, 15min, mode}, blocking);
      ASSERT_TRUE(opened) << opened.error().text();
      auto built = store::NewStorage(opened.value());
      ASSERT_FALSE(built);
      EXPECT_NE(built.error().text().find(c.named), std::string::npos) << built.error().text();
    }
  }
}

}  // namespace
}  // namespace quorvia::db
