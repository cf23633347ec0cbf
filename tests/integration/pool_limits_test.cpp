// The pool's limits and statistics against a real database.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "store/store_testing.hpp"

namespace quorvia::db {
namespace {

using namespace std::chrono_literals;

class PoolLimits : public store::testing::StoreTest {
 protected:
  // Runs count statements of pg_sleep(seconds) at once; gives back their errors.
  std::vector<util::Error> sleepAtOnce(int count, double seconds,
                                       std::function<void(const PoolStats&)> whileWaiting = {}) {
    io.restart();
    std::vector<util::Error> errors(static_cast<std::size_t>(count));
    const std::string sql = "SELECT pg_sleep(" + std::to_string(seconds) + ")";
    for (int i = 0; i < count; ++i) {
      boost::asio::co_spawn(
          io,
          [&, i]() -> boost::asio::awaitable<void> {
            const Reply reply = co_await pool->query(util::Clock::now() + 30s, sql, {});
            errors[static_cast<std::size_t>(i)] = reply.error;
          },
          boost::asio::detached);
    }
    if (whileWaiting) {
      // Looks at the statistics once a caller has started to wait.
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            const auto giveUp = util::Clock::now() + 10s;
            while (pool->stats().WaitCount == 0 && util::Clock::now() < giveUp) {
              timer.expires_after(1ms);
              co_await timer.async_wait(boost::asio::use_awaitable);
            }
            whileWaiting(pool->stats());
          },
          boost::asio::detached);
    }
    io.run();
    return errors;
  }

  // The server's sessions for this database, once they settle at want (a closed connection's
  // backend takes a moment to go).
  std::int64_t backends(std::int64_t want) {
    const auto giveUp = util::Clock::now() + 5s;
    for (;;) {
      const std::int64_t now = count(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
          "pid <> pg_backend_pid()");
      if (now == want || util::Clock::now() >= giveUp)
        return now;
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(PoolLimits, CallersBeyondTheOpenLimitWaitForAConnection) {
  open({.maxOpen = 2, .maxIdle = 2}, false);
  bool looked = false;
  const auto errors = sleepAtOnce(3, 0.2, [&](const PoolStats& stats) {
    looked = true;
    EXPECT_EQ(stats.OpenConnections, 2);
    EXPECT_EQ(stats.InUse, 2);
    EXPECT_EQ(stats.Idle, 0);
  });
  EXPECT_TRUE(looked);
  for (const util::Error& error : errors)
    EXPECT_FALSE(error) << error.text();
  const PoolStats stats = pool->stats();
  EXPECT_EQ(stats.MaxOpenConnections, 2);
  EXPECT_EQ(stats.OpenConnections, 2);
  EXPECT_EQ(stats.Idle, 2);
  EXPECT_EQ(stats.InUse, 0);
  EXPECT_EQ(stats.WaitCount, 1);
  EXPECT_GT(stats.WaitDuration, 0);
  EXPECT_EQ(stats.MaxIdleClosed, 0);
  EXPECT_EQ(backends(2), 2);
}

// As in the server: callers on several I/O threads, many more than connections, so connections
// and places to open one are handed from thread to thread. Every statement runs, the open limit
// holds, and all connections come back.
TEST_F(PoolLimits, CallersOnManyThreadsShareTheOpenLimit) {
  open({.maxOpen = 2, .maxIdle = 2}, false);
  constexpr int kIoThreads = 4;
  constexpr int kCallersPerThread = 8;
  constexpr int kStatementsPerCaller = 3;
  std::atomic<int> failures{0};
  std::atomic<std::int64_t> mostOpen{0};
  std::vector<std::thread> ioThreads;
  for (int t = 0; t < kIoThreads; ++t) {
    ioThreads.emplace_back([&] {
      boost::asio::io_context threadIo;
      for (int c = 0; c < kCallersPerThread; ++c) {
        boost::asio::co_spawn(
            threadIo,
            [&]() -> boost::asio::awaitable<void> {
              for (int s = 0; s < kStatementsPerCaller; ++s) {
                const Reply reply =
                    co_await pool->query(util::Clock::now() + 30s, "SELECT pg_sleep(0.005)", {});
                if (reply.error)
                  ++failures;
                const std::int64_t open = pool->stats().OpenConnections;
                for (auto seen = mostOpen.load(); open > seen;)
                  mostOpen.compare_exchange_weak(seen, open);
              }
            },
            boost::asio::detached);
      }
      threadIo.run();
    });
  }
  for (auto& thread : ioThreads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(mostOpen.load(), 2);
  const PoolStats stats = pool->stats();
  EXPECT_EQ(stats.OpenConnections, 2);
  EXPECT_EQ(stats.Idle, 2);
  EXPECT_EQ(stats.InUse, 0);
  EXPECT_GT(stats.WaitCount, 0);
  EXPECT_EQ(backends(2), 2);
}

TEST_F(PoolLimits, AWaiterGivesUpAtItsDeadline) {
  open({.maxOpen = 1, .maxIdle = 1}, false);
  {
    auto held = await(pool->acquire(util::kNoDeadline));
    ASSERT_TRUE(held) << held.error().text();
    const auto start = util::Clock::now();
    auto waited = await(pool->acquire(start + 200ms));
    const auto took = util::Clock::now() - start;
    ASSERT_FALSE(waited);
    EXPECT_TRUE(is(waited.error(), util::ErrDeadlineExceeded()));
    EXPECT_GE(took, 200ms);  // not before its deadline
    const PoolStats stats = pool->stats();
    EXPECT_EQ(stats.WaitCount, 1);
    EXPECT_GT(stats.WaitDuration, 0);
    EXPECT_LE(stats.WaitDuration, std::chrono::nanoseconds(took).count());
    EXPECT_EQ(stats.InUse, 1);
  }
  // The held connection came back and serves the next caller without a wait.
  const Reply reply = await(pool->query(util::Clock::now() + 5s, "SELECT 1", {}));
  EXPECT_FALSE(reply.error) << reply.error.text();
  EXPECT_EQ(pool->stats().WaitCount, 1);
  EXPECT_EQ(pool->stats().OpenConnections, 1);
}

TEST_F(PoolLimits, IdleConnectionsBeyondTheIdleLimitAreClosed) {
  struct Case {
    std::int64_t maxOpen;
    std::int64_t maxIdle;
    int callers;
    std::int64_t open;  // afterwards, all idle
    std::int64_t idleClosed;
  };
  const std::vector<Case> cases = {
      {3, 1, 3, 1, 2},
      {3, 0, 2, 0, 3},  // none kept: the start-up ping's connection is closed too
      {0, 2, 5, 2, 3},  // no open limit: nobody waits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxOpen) + "/" + std::to_string(c.maxIdle));
    open({.maxOpen = c.maxOpen, .maxIdle = c.maxIdle}, false);
    for (const util::Error& error : sleepAtOnce(c.callers, 0.2))
      EXPECT_FALSE(error) << error.text();
    const PoolStats stats = pool->stats();
    EXPECT_EQ(stats.WaitCount, 0);
    EXPECT_EQ(stats.OpenConnections, c.open);
    EXPECT_EQ(stats.Idle, c.open);
    EXPECT_EQ(stats.MaxIdleClosed, c.idleClosed);
    EXPECT_EQ(backends(c.open), c.open);
    pool.reset();
  }
}

TEST_F(PoolLimits, ConnectionsIdleTooLongAreClosedWithoutTraffic) {
  open({.maxOpen = 2, .maxIdle = 2, .maxIdleTime = 300ms}, false);
  ASSERT_FALSE(await(pool->query(util::Clock::now() + 5s, "SELECT 1", {})).error);
  EXPECT_EQ(pool->stats().Idle, 1);
  const auto giveUp = util::Clock::now() + 10s;
  while (pool->stats().Idle > 0 && util::Clock::now() < giveUp)
    std::this_thread::sleep_for(10ms);
  const PoolStats stats = pool->stats();
  EXPECT_EQ(stats.Idle, 0);
  EXPECT_EQ(stats.OpenConnections, 0);
  EXPECT_EQ(stats.MaxIdleTimeClosed, 1);
  EXPECT_EQ(backends(0), 0);
  // A fresh connection serves the next statement.
  ASSERT_FALSE(await(pool->query(util::Clock::now() + 5s, "SELECT 1", {})).error);
  EXPECT_EQ(pool->stats().OpenConnections, 1);
}

TEST_F(PoolLimits, AClosedPoolRefusesWorkAndFreesItsWaiters) {
  open({.maxOpen = 1, .maxIdle = 1}, false);
  auto held = await(pool->acquire(util::kNoDeadline));
  ASSERT_TRUE(held);
  io.restart();
  std::optional<util::Error> waiterError;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto lease = co_await pool->acquire(util::Clock::now() + 30s);
        waiterError = lease ? util::Error{} : lease.error();
      },
      boost::asio::detached);
  io.poll();  // the waiter is queued now
  ASSERT_EQ(pool->stats().WaitCount, 1);
  pool->close();
  io.run();
  ASSERT_TRUE(waiterError);
  EXPECT_TRUE(is(*waiterError, ErrPoolClosed()));
  held = await(pool->acquire(util::kNoDeadline));  // gives the held one back, asks again
  EXPECT_FALSE(held);
  EXPECT_EQ(pool->stats().OpenConnections, 0);
}

// A waiting coroutine that is destroyed (its I/O context went away) leaves the queue, so the
// next connection that comes back is not handed to nobody.
TEST_F(PoolLimits, AnAbandonedWaiterLeavesTheQueue) {
  open({.maxOpen = 1, .maxIdle = 1}, false);
  {
    auto held = await(pool->acquire(util::kNoDeadline));
    ASSERT_TRUE(held);
    auto elsewhere = std::make_unique<boost::asio::io_context>();
    boost::asio::co_spawn(
        *elsewhere,
        [&]() -> boost::asio::awaitable<void> {
          auto lease = co_await pool->acquire(util::Clock::now() + 30s);
          ADD_FAILURE() << "the abandoned waiter resumed";
        },
        boost::asio::detached);
    elsewhere->poll();
    ASSERT_EQ(pool->stats().WaitCount, 1);
    elsewhere.reset();
  }
  EXPECT_EQ(pool->stats().Idle, 1);
  const Reply reply = await(pool->query(util::Clock::now() + 5s, "SELECT 1", {}));
  EXPECT_FALSE(reply.error) << reply.error.text();
}

}  // namespace
}  // namespace quorvia::db
