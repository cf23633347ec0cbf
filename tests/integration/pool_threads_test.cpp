// The pool's connections across I/O threads: each connection's socket stays with the reactor of
// the thread that used it last, moves when another thread takes the connection, and lets go of
// a thread whose I/O context ends. The limits and statistics count all threads alike.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/store_testing.hpp"

namespace quorvia::db {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBackendAfterAMoment = "SELECT pg_backend_pid(), pg_sleep($1)";
constexpr const char* kBackend = "SELECT pg_backend_pid()";
constexpr const char* kEcho = "SELECT $1::int, pg_sleep(0.002)";

// An I/O thread as the server has them: one io_context run by one thread of its own.
class IoThread {
 public:
  IoThread() : thread_([this] { io_.run(); }) {}
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() {
    work_.reset();
    thread_.join();
  }

  // Runs work on this thread and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
};

class PoolThreads : public store::testing::StoreTest {
 protected:
  // The backend of the connection the statement ran on, from a statement with a parameter (so
  // it runs prepared) that waits on the server for a moment.
  std::string backendOn(IoThread& thread) {
    db::Params moment{db::text("0.02")};
    const Reply reply = thread.run([this, &moment]() -> boost::asio::awaitable<Reply> {
      co_return co_await pool->query(util::Clock::now() + 10s, kBackendAfterAMoment,
                                     std::move(moment));
    }());
    EXPECT_FALSE(reply.error) << reply.error.text();
    return reply.error ? std::string() : std::string(reply.rows.value(0, 0));
  }

  // A connection leased on thread, after a statement on it there (so its socket joined that
  // thread's reactor); its backend goes into pid.
  Lease leaseOn(IoThread& thread, std::string& pid) {
    struct Leased {
      std::optional<Lease> lease;
      util::Error error;
      Reply reply;
    };
    Leased leased = thread.run([this]() -> boost::asio::awaitable<Leased> {
      Leased out;
      auto lease = co_await pool->acquire(util::Clock::now() + 10s);
      if (!lease) {
        out.error = lease.error();
        co_return out;
      }
      out.reply = co_await pool->query(*lease, util::Clock::now() + 10s, kBackend, {});
      out.lease.emplace(std::move(lease.value()));
      co_return out;
    }());
    EXPECT_FALSE(leased.error) << leased.error.text();
    EXPECT_FALSE(leased.reply.error) << leased.reply.error.text();
    pid = leased.reply.error ? std::string() : std::string(leased.reply.rows.value(0, 0));
    return std::move(*leased.lease);
  }

  // Waits until the pool's statistics satisfy done, for at most five seconds.
  template <class Done>
  PoolStats statsOnce(Done done) {
    const auto giveUp = util::Clock::now() + 5s;
    PoolStats stats = pool->stats();
    while (!done(stats) && util::Clock::now() < giveUp) {
      std::this_thread::sleep_for(5ms);
      stats = pool->stats();
    }
    return stats;
  }
};

// One connection taken by two threads in turn: its socket follows it from reactor to reactor,
// every statement is answered, and its prepared statement serves both threads.
TEST_F(PoolThreads, OneConnectionServesTwoThreadsInTurn) {
  open({.maxOpen = 1, .maxIdle = 1}, false);
  IoThread first;
  IoThread second;
  const std::string pid = backendOn(first);
  ASSERT_FALSE(pid.empty());
  for (IoThread* thread : {&second, &first, &second, &first})
    EXPECT_EQ(backendOn(*thread), pid);
  const Reply prepared = await(
      pool->query(util::Clock::now() + 5s, "SELECT count(*) FROM pg_prepared_statements", {}));
  ASSERT_FALSE(prepared.error) << prepared.error.text();
  EXPECT_EQ(prepared.rows.value(0, 0), "1");
  const PoolStats stats = pool->stats();
  EXPECT_EQ(stats.OpenConnections, 1);
  EXPECT_EQ(stats.Idle, 1);
  EXPECT_EQ(stats.MaxIdleClosed, 0);
}

// With an idle connection of its own thread and one of another, each thread takes its own,
// whichever came back last.
TEST_F(PoolThreads, AThreadTakesItsOwnIdleConnectionFirst) {
  open({.maxOpen = 2, .maxIdle = 2}, false);
  IoThread first;
  IoThread second;
  std::string firstPid;
  std::string secondPid;
  {
    Lease onFirst = leaseOn(first, firstPid);
    Lease onSecond = leaseOn(second, secondPid);
    ASSERT_NE(firstPid, secondPid);
  }  // the second's connection comes back last
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(backendOn(first), firstPid) << "round " << round;
    EXPECT_EQ(backendOn(second), secondPid) << "round " << round;
  }
  EXPECT_EQ(pool->stats().OpenConnections, 2);
}

// The idle limit holds for the idle connections of all threads together.
TEST_F(PoolThreads, TheIdleLimitCountsEveryThread) {
  open({.maxOpen = 4, .maxIdle = 2}, false);
  std::vector<std::unique_ptr<IoThread>> threads;
  std::vector<Lease> leases;
  std::set<std::string> pids;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::make_unique<IoThread>());
    std::string pid;
    leases.push_back(leaseOn(*threads.back(), pid));
    pids.insert(pid);
  }
  EXPECT_EQ(pids.size(), 4U);
  EXPECT_EQ(pool->stats().InUse, 4);
  leases.clear();
  const PoolStats stats = pool->stats();
  EXPECT_EQ(stats.OpenConnections, 2);
  EXPECT_EQ(stats.Idle, 2);
  EXPECT_EQ(stats.MaxIdleClosed, 2);
  for (auto& thread : threads)
    EXPECT_EQ(pids.count(backendOn(*thread)), 1U);
}

// The I/O context of a thread ends while its connections sit idle: another thread takes one
// over, and the others still expire at their idle time and are closed.
TEST_F(PoolThreads, ConnectionsOfAnEndedThreadAreReusedOrExpire) {
  open({.maxOpen = 2, .maxIdle = 2, .maxIdleTime = 400ms}, false);
  std::set<std::string> pids;
  {
    IoThread ending;
    std::string pid;
    Lease one = leaseOn(ending, pid);
    pids.insert(pid);
    Lease two = leaseOn(ending, pid);
    pids.insert(pid);
  }
  ASSERT_EQ(pids.size(), 2U);
  ASSERT_EQ(pool->stats().Idle, 2);
  IoThread next;
  EXPECT_EQ(pids.count(backendOn(next)), 1U);
  EXPECT_EQ(pids.count(backendOn(next)), 1U);

  const PoolStats expired =
      statsOnce([](const PoolStats& stats) { return stats.OpenConnections == 0; });
  EXPECT_EQ(expired.OpenConnections, 0);
  EXPECT_EQ(expired.MaxIdleTimeClosed, 2);
  const std::string fresh = backendOn(next);
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(pids.count(fresh), 0U);
}

// Threads whose I/O contexts come and go while others take their connections over, more callers
// than connections: every statement is answered, with the right result, inside the open limit.
TEST_F(PoolThreads, ContextsThatComeAndGoShareTheConnections) {
  open({.maxOpen = 2, .maxIdle = 2}, false);
  constexpr int kThreads = 3;
  constexpr int kRounds = 4;
  constexpr int kCallers = 3;
  std::atomic<int> wrong{0};
  std::atomic<std::int64_t> mostOpen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        boost::asio::io_context roundIo;  // a new context, and reactor, each round
        for (int c = 0; c < kCallers; ++c) {
          boost::asio::co_spawn(
              roundIo,
              [&, c]() -> boost::asio::awaitable<void> {
                const std::string want = std::to_string(t * 100 + round * 10 + c);
                db::Params params;
                params.push_back(db::text(want));
                const Reply reply =
                    co_await pool->query(util::Clock::now() + 30s, kEcho, std::move(params));
                if (reply.error || reply.rows.size() != 1 || reply.rows.value(0, 0) != want)
                  ++wrong;
                const std::int64_t open = pool->stats().OpenConnections;
                for (auto seen = mostOpen.load(); open > seen;)
                  mostOpen.compare_exchange_weak(seen, open);
              },
              boost::asio::detached);
        }
        roundIo.run();
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(mostOpen.load(), 2);
  const PoolStats stats = pool->stats();
  EXPECT_EQ(stats.InUse, 0);
  EXPECT_EQ(stats.Idle, 2);
  const Reply after =
      await(pool->query(util::Clock::now() + 5s, "SELECT $1::int", {db::text("7")}));
  ASSERT_FALSE(after.error) << after.error.text();
  EXPECT_EQ(after.rows.value(0, 0), "7");
}

}  // namespace
}  // namespace quorvia::db
