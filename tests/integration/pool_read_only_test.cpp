// A server that turns read-only under the pool's connections, as a primary does when it is set
// read-only for a switchover or comes back as a standby: a write there fails with SQLSTATE 25006
// and its connection is dropped, so the next statement opens a new one, which a multi-host
// DB_ADDR with target_session_attrs=read-write points at the server that took over.

#include <gtest/gtest.h>

#include <thread>

#include "db/pool.hpp"
#include "store/store_testing.hpp"
#include "support/own_postgres.hpp"
#include "support/sql_session.hpp"

namespace quorvia::db {
namespace {

using namespace std::chrono_literals;

// Sets the cluster's default_transaction_read_only and waits until new sessions show it (the
// server's sessions read the reloaded setting before their next statement).
void setReadOnly(quorvia::testing::SqlSession& admin, bool on) {
  ASSERT_TRUE(admin.exec(on ? "ALTER SYSTEM SET default_transaction_read_only = on"
                            : "ALTER SYSTEM RESET default_transaction_read_only"));
  ASSERT_TRUE(admin.exec("SELECT pg_reload_conf()"));
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    quorvia::testing::SqlSession fresh(admin.url());
    if (fresh.queryValue("SHOW default_transaction_read_only") == (on ? "on" : "off"))
      return;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the reload did not take";
    std::this_thread::sleep_for(20ms);
  }
}

TEST(PoolReadOnly, AConnectionWhoseServerTurnedReadOnlyIsNotReused) {
  quorvia::testing::OwnPostgres pg;
  ASSERT_TRUE(pg.ok());
  quorvia::testing::SqlSession admin(pg.url());
  ASSERT_TRUE(admin.exec("CREATE TABLE marks (n integer)"));
  boost::asio::io_context io;
  util::WorkPool blocking(2);
  auto opened = New(pg.url(), 1, 1, 15min, blocking);
  ASSERT_TRUE(opened) << opened.error().text();
  Pool& pool = *opened.value();
  const auto run = [&](std::string_view sql, Params params = {}) {
    return store::testing::await(io, pool.query(util::Clock::now() + 5s, sql, std::move(params)));
  };
  const auto backend = [&] {
    const Reply reply = run("SELECT pg_backend_pid()");
    EXPECT_FALSE(reply.error) << reply.error.text();
    return reply.error ? std::string() : std::string(reply.rows.value(0, 0));
  };
  const std::string insert = "INSERT INTO marks (n) VALUES ($1::integer)";

  ASSERT_FALSE(run(insert, {text("1")}).error);
  const std::string first = backend();

  ASSERT_NO_FATAL_FAILURE(setReadOnly(admin, true));
  const Reply refused = run(insert, {text("2")});
  EXPECT_EQ(refused.sqlState, "25006") << refused.error.text();
  EXPECT_EQ(pool.stats().OpenConnections, 0) << "the read-only connection went back to the pool";

  ASSERT_NO_FATAL_FAILURE(setReadOnly(admin, false));
  EXPECT_NE(backend(), first);
  EXPECT_FALSE(run(insert, {text("3")}).error);
  EXPECT_EQ(admin.queryValue("SELECT string_agg(n::text, ',' ORDER BY n) FROM marks"), "1,3");
}

}  // namespace
}  // namespace quorvia::db
