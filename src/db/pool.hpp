#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "db/connect_gate.hpp"
#include "db/connection.hpp"
#include "db/params.hpp"
#include "db/rows.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/result.hpp"
#include "util/work_pool.hpp"

namespace quorvia::db {

struct PoolOptions {
  std::string addr;               // PostgreSQL connection string, handed to libpq unchanged
  std::int64_t maxOpenConns = 0;  // 0 or less: no limit
  std::int64_t maxIdleConns = 0;  // 0 or less: none kept; above maxOpenConns: lowered to it
  std::chrono::nanoseconds maxIdleTime{0};             // 0 or less: never closed for idleness
  StatementMode statements = StatementMode::prepared;  // given to every connection it opens
};

// The pool's statistics, as the metrics document shows them. Counters grow from the start;
// WaitDuration is in nanoseconds.
struct PoolStats {
  std::int64_t MaxOpenConnections = 0;  // the configured limit, 0 for none
  std::int64_t OpenConnections = 0;     // in use or idle (or being opened)
  std::int64_t InUse = 0;
  std::int64_t Idle = 0;
  std::int64_t WaitCount = 0;          // times a caller had to wait for a connection
  std::int64_t WaitDuration = 0;       // total time callers waited
  std::int64_t MaxIdleClosed = 0;      // closed because the idle limit was reached
  std::int64_t MaxIdleTimeClosed = 0;  // closed because they stayed idle too long
  std::int64_t MaxLifetimeClosed = 0;  // there is no lifetime limit: always 0

  static constexpr std::string_view recordName = "PoolStats";
  static constexpr auto fields() {
    return std::tuple{
        util::field("MaxOpenConnections", "MaxOpenConnections", &PoolStats::MaxOpenConnections),
        util::field("OpenConnections", "OpenConnections", &PoolStats::OpenConnections),
        util::field("InUse", "InUse", &PoolStats::InUse),
        util::field("Idle", "Idle", &PoolStats::Idle),
        util::field("WaitCount", "WaitCount", &PoolStats::WaitCount),
        util::field("WaitDuration", "WaitDuration", &PoolStats::WaitDuration),
        util::field("MaxIdleClosed", "MaxIdleClosed", &PoolStats::MaxIdleClosed),
        util::field("MaxIdleTimeClosed", "MaxIdleTimeClosed", &PoolStats::MaxIdleTimeClosed),
        util::field("MaxLifetimeClosed", "MaxLifetimeClosed", &PoolStats::MaxLifetimeClosed)};
  }
};

class Pool;

// One connection taken from the pool for one caller alone; it goes back to the pool when the
// lease ends (a broken one, or one left inside a transaction, is closed instead).
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& connection() { return *connection_; }
  Pool& pool() { return *pool_; }

 private:
  friend class Pool;
  Lease(Pool* pool, Connection connection) : pool_(pool), connection_(std::move(connection)) {}
  void giveBack();

  Pool* pool_ = nullptr;
  std::optional<Connection> connection_;
};

// The database connection pool, shared by every request. A request's statements run on its own
// I/O thread with libpq in non-blocking use, waiting for the socket through that thread's
// reactor; opening a connection, which may block, runs on the blocking pool, and the caller
// resumes on its own executor (a statement past its deadline is cancelled from a thread of its
// own, db/cancel.hpp). A caller that finds every
// connection in use (at the open limit) waits, without holding a thread, until one comes back
// or its deadline passes.
//
// A connection's socket stays registered with the reactor of the I/O thread that used it last.
// A caller takes the most recently used idle connection of its own thread if there is one, else
// the most recently used of any, whose socket then moves to the caller's reactor. The limits,
// the expiry and the statistics count idle connections across all threads alike.
//
// Awaiting callers must run on an io_context run by one thread, as the HTTP server's are: a
// connection is handed to a waiter by a wake-up posted to the waiter's executor, and a socket
// kept in a reactor learns of what arrived in between only on that one thread.
class Pool {
 public:
  // blocking runs the calls into libpq that may block; it must outlive the pool.
  Pool(PoolOptions options, util::WorkPool& blocking);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  const PoolOptions& options() const { return options_; }
  util::WorkPool& blocking() { return *blocking_; }

  // A connection for the caller alone, waiting until deadline when all are in use. Fails with
  // util::ErrDeadlineExceeded() at the deadline, or with the error of opening a connection (one
  // that is(ErrDatabaseUnreachable())); while the database cannot be reached, the ConnectGate
  // lets only a few callers try and fails the others at once with the last attempt's error.
  boost::asio::awaitable<util::Result<Lease>> acquire(util::Deadline deadline);

  // Runs one statement before deadline, on a connection of its own or on the leased one.
  // Past the deadline the statement is cancelled on the server and the reply's error is
  // util::ErrDeadlineExceeded().
  boost::asio::awaitable<Reply> query(util::Deadline deadline, std::string_view sql, Params params);
  boost::asio::awaitable<Reply> query(Lease& lease, util::Deadline deadline, std::string_view sql,
                                      Params params);

  // Prepares the statement texts, in order, on one connection, so that a faulty one shows now:
  // the database's error then. That connection reuses them; the others prepare each text at
  // its first run. When every connection is in use there is nothing to prepare on, and no
  // error. Blocks the calling thread: for start-up.
  util::Error prepare(const std::vector<std::string_view>& texts);

  // Removes the prepared statements of these texts (DEALLOCATE) from every idle connection,
  // each before deadline; a connection whose removal fails is closed. Gives back the first
  // failure; the removal goes on after it. Blocks the calling thread: for shutdown.
  util::Error forget(const std::vector<std::string_view>& texts, util::Deadline deadline);

  // Opens a connection (or reuses an idle one) and makes a round trip before deadline; the
  // connection then stays in the pool. Blocks the calling thread: for start-up.
  util::Error ping(util::Deadline deadline);

  // Safe from any thread.
  PoolStats stats() const;

  // Closes every idle connection and refuses new work; connections in use are closed when
  // they come back, waiting callers fail.
  void close();

 private:
  friend class Lease;

  struct Idle {
    Connection connection;
    util::Clock::time_point since;
  };
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    std::optional<Connection> handed;  // a connection handed over by release()
    bool mayOpen = false;              // a place to open a new connection, handed over
    bool woken = false;                // taken off the queue by someone else
    std::list<std::shared_ptr<Waiter>>::iterator position;
  };
  // What acquire found: a connection, a place to open one, or an error.
  struct Found {
    std::optional<Connection> connection;
    bool mayOpen = false;
    util::Error error;
  };
  struct Opened {
    std::optional<Connection> connection;
    util::Error error;
  };

  static PoolOptions normalized(PoolOptions options);
  // acquire's steps. An idle connection, a place to open one, the pool's error, or else a
  // waiter queued for deadline (then found is empty).
  Found takeOrQueue(const boost::asio::any_io_executor& executor, const void* context,
                    util::Deadline deadline, std::shared_ptr<Waiter>& waiter);
  // What the waiter's wait, begun at start, gave it; waiter is reset.
  Found endWait(std::shared_ptr<Waiter>& waiter, util::Clock::time_point start);
  // Opens a connection in a place counted as open already, if the ConnectGate lets it.
  boost::asio::awaitable<util::Result<Lease>> openLease(util::Deadline deadline);
  void startCleaner();
  bool belowOpenLimitLocked() const;
  // Moves the idle connections idle for maxIdleTime or longer into expired; they no longer
  // count as open.
  void takeExpiredLocked(std::vector<Idle>& expired);
  // Takes the most recently used idle connection of context (any context's when it has none);
  // those idle too long go into expired.
  std::optional<Connection> takeIdleLocked(std::vector<Idle>& expired, const void* context);
  // Gives the first waiter a place to open a connection, if the open limit allows.
  std::shared_ptr<Waiter> grantOpenLocked();
  static void wake(const std::shared_ptr<Waiter>& waiter);
  // Gives up one counted open connection and lets the first waiter open one in its place.
  void releaseOpenSlot();
  // A connection that will not be used again: it no longer counts as open.
  void discard(Connection connection);
  void release(Connection connection);
  // A waiter whose coroutine was destroyed before its wait ended: what it was handed goes on.
  void abandon(const std::shared_ptr<Waiter>& waiter);
  // For start-up and shutdown work on the calling thread: an idle connection, or a new one if
  // the open limit allows.
  util::Result<Lease> acquireNow(util::Deadline deadline);
  // A new connection for this pool, set up as its options say.
  util::Result<Connection> openConnection(util::Deadline deadline) const;
  void cleanIdle();

  PoolOptions options_;
  util::WorkPool* blocking_;
  ConnectGate gate_;  // paces the opening of connections in acquire()

  mutable std::mutex mutex_;
  // Oldest first. A vector rather than a deque: the connections come and go at its end, and
  // an empty vector (each acquire's holder of expired ones) allocates nothing.
  std::vector<Idle> idle_;
  std::list<std::shared_ptr<Waiter>> waiters_;  // first come, first served
  std::int64_t open_ = 0;                       // connections in use, idle or being opened
  std::int64_t waitCount_ = 0;
  std::chrono::nanoseconds waitDuration_{0};
  std::int64_t maxIdleClosed_ = 0;
  std::int64_t maxIdleTimeClosed_ = 0;
  bool closed_ = false;
  bool stopCleaner_ = false;
  std::condition_variable cleanerWake_;
  std::thread cleaner_;  // closes connections idle for longer than maxIdleTime
};

// Time the start-up ping may take.
inline constexpr std::chrono::seconds kPingTimeout{5};

// Opens the pool with its limits and verifies it with a ping of at most five seconds. The calls
// into libpq that may block run on blocking.
util::Result<std::shared_ptr<Pool>> New(const std::string& addr, std::int64_t maxOpenConns,
                                        std::int64_t maxIdleConns,
                                        std::chrono::nanoseconds maxIdleTime,
                                        util::WorkPool& blocking);
// The same with every option.
util::Result<std::shared_ptr<Pool>> New(PoolOptions options, util::WorkPool& blocking);

// The error of work given to a closed pool.
const util::Error& ErrPoolClosed();

}  // namespace quorvia::db
