/*
 * Shares a bounded set of PostgreSQL connections between coroutines and blocking callers. A caller
 * gets an idle connection, a place to open a new one or, in a coroutine, a turn in a queue; the
 * lease then carries the connection and hands it back through release() when it ends. The count
 * open_ covers idle and leased connections as well as places reserved for one still being opened,
 * so a failed opening has to return its place. The lists and counters change under mutex_, while
 * opening, closing and waking happen after it is let go. A cleaner thread closes connections that
 * sat idle too long.
 */
#include "db/pool.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvia::db {
namespace {

// A timer cannot wait for ever; a waiter without a deadline wakes this far ahead.
util::Deadline timerDeadline(util::Deadline deadline) {
  // Bounds a far-off deadline such as kNoDeadline to 365 days from now; a nearer one passes
  // through unchanged. A waiter that woke at this bound would be told its deadline had passed.
  return std::min(deadline, util::Clock::now() + std::chrono::hours(24 * 365));
}

// The function-local static gives one shared error value, which prepare() recognises with is().
const util::Error& ErrNoFreeConnection() {
  static const util::Error error = util::Error::New("no free database connection");
  return error;
}

}  // namespace

const util::Error& ErrPoolClosed() {
  static const util::Error error = util::Error::New("database pool is closed");
  return error;
}

// --- Lease ---

Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)) {
  // Moving from an optional leaves it engaged, so without this reset the source would later give
  // back an empty Connection; release() would find it not reusable and lower open_ a second time.
  other.connection_.reset();
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before pool_ is overwritten. The
    // self-assignment test above keeps a lease from giving away what it is about to take.
    giveBack();
    pool_ = other.pool_;
    connection_ = std::move(other.connection_);
    other.connection_.reset();
  }
  return *this;
}

Lease::~Lease() {
  giveBack();
}

// The lease is emptied before release() runs, so a second call does nothing. It calls through a
// plain pointer, so the pool must outlive its leases.
void Lease::giveBack() {
  if (!connection_)
    return;
  Connection connection = std::move(*connection_);
  connection_.reset();
  pool_->release(std::move(connection));
}

// --- Pool ---

PoolOptions Pool::normalized(PoolOptions options) {
  // A limit of zero or less means no limit on open connections, so it must not cap the idle ones.
  // With maxOpenConns 10 and maxIdleConns 25, the idle limit becomes 10.
  if (options.maxOpenConns > 0 && options.maxIdleConns > options.maxOpenConns)
    options.maxIdleConns = options.maxOpenConns;
  return options;
}

Pool::Pool(PoolOptions options, util::WorkPool& blocking)
    : options_(normalized(std::move(options))), blocking_(&blocking) {
  startCleaner();
}

void Pool::startCleaner() {
  // Without an idle time nothing expires, and without an idle limit above zero release() keeps
  // nothing, so in either case there is no work for the thread.
  if (options_.maxIdleTime.count() > 0 && options_.maxIdleConns > 0)
    cleaner_ = std::thread([this] { cleanIdle(); });
}

Pool::~Pool() {
  close();
  {
    // Set under the mutex so that the cleaner cannot test the flag, miss the notification and then
    // sleep on, which would leave the join below hanging.
    std::lock_guard lock(mutex_);
    stopCleaner_ = true;
  }
  cleanerWake_.notify_all();
  if (cleaner_.joinable())
    cleaner_.join();
}

bool Pool::belowOpenLimitLocked() const {
  return options_.maxOpenConns <= 0 || open_ < options_.maxOpenConns;
}

// Relies on idle_ being ordered by since, oldest first, as release() appends with the current
// time. With a limit of 30 s and ages of 45, 35 and 5 s, the first two move to expired and open_
// drops by 2. No waiter needs those places: callers queue only when idle_ is empty, and release()
// serves waiters before it refills the list. The caller destroys expired after unlocking.
void Pool::takeExpiredLocked(std::vector<Idle>& expired) {
  if (options_.maxIdleTime.count() <= 0)
    return;
  const auto now = util::Clock::now();
  auto fresh = idle_.begin();
  while (fresh != idle_.end() && now - fresh->since >= options_.maxIdleTime) {
    expired.push_back(std::move(*fresh));
    ++fresh;
    --open_;
    ++maxIdleTimeClosed_;
  }
  idle_.erase(idle_.begin(), fresh);
}

std::optional<Connection> Pool::takeIdleLocked(std::vector<Idle>& expired, const void* context) {
  // Expired connections go first, so the places they free can be used by this same call if nothing
  // idle remains.
  takeExpiredLocked(expired);
  if (idle_.empty())
    return std::nullopt;
  // A few dozen at most (the idle limit): a look through them costs less than moving a socket.
  auto chosen = std::prev(idle_.end());
  // Searches from the most recently returned connection for one whose socket last joined the
  // caller's reactor; if none did, the newest is taken. A null context, as acquireNow() passes,
  // prefers a connection that has not run execAsync yet.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->connection.lastContext() == context) {
      chosen = std::prev(it.base());
      break;
    }
  }
  std::optional<Connection> connection(std::move(chosen->connection));
  idle_.erase(chosen);
  return connection;
}

std::shared_ptr<Pool::Waiter> Pool::grantOpenLocked() {
  if (waiters_.empty() || !belowOpenLimitLocked())
    return nullptr;
  std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->woken = true;
  waiter->mayOpen = true;
  // The place is reserved before the waiter wakes, so a newcomer cannot take it in between. At a
  // limit of 5, a closed connection takes open_ from 5 to 4 and this brings it back to 5.
  ++open_;
  return waiter;
}

void Pool::wake(const std::shared_ptr<Waiter>& waiter) {
  // The timer belongs to the waiter's executor; cancelling it there ends the wait. The post
  // counts as work of that executor until it has returned: the woken waiter may be the last
  // work of its io_context, whose thread could otherwise end run() and destroy the context
  // while this thread is still signalling it.
  const auto executor = boost::asio::prefer(waiter->timer.get_executor(),
                                            boost::asio::execution::outstanding_work.tracked);
  boost::asio::post(executor, [waiter] { waiter->timer.cancel(); });
}

void Pool::releaseOpenSlot() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    --open_;
    next = grantOpenLocked();
  }
  if (next)
    wake(next);
}

void Pool::discard(Connection connection) {
  releaseOpenSlot();
  const Connection closing(std::move(connection));  // closed here, outside the lock
}

// Tries in order: close what cannot be reused, hand over to the longest waiter, keep idle, close
// as surplus. In the hand-over open_ stays as it is, since the connection merely changes owner.
// Whatever lands in closing is closed when the function returns, after the lock is gone.
void Pool::release(Connection connection) {
  std::shared_ptr<Waiter> next;
  std::optional<Connection> closing;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !connection.reusable()) {
      --open_;
      next = grantOpenLocked();
      closing.emplace(std::move(connection));
    } else if (!waiters_.empty()) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->woken = true;
      next->handed.emplace(std::move(connection));
    } else if (options_.maxIdleConns > 0 &&
               static_cast<std::int64_t>(idle_.size()) < options_.maxIdleConns) {
      const bool wasEmpty = idle_.empty();
      idle_.push_back(Idle{std::move(connection), util::Clock::now()});
      // The cleaner sleeps without a time limit only while the list is empty. Otherwise it sleeps
      // until the front entry is due, and a newer entry at the back cannot be due sooner.
      if (wasEmpty)
        cleanerWake_.notify_one();
    } else {
      --open_;
      ++maxIdleClosed_;
      closing.emplace(std::move(connection));
    }
  }
  if (next)
    wake(next);
}

// Undoes whatever the waiter had reached: a handed connection is released, a reserved place passes
// to the next waiter, and one still queued leaves the list. A waiter woken by close() has nothing
// to return and is no longer in waiters_, so its position must not be erased.
void Pool::abandon(const std::shared_ptr<Waiter>& waiter) {
  std::optional<Connection> handed;
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiter->handed) {
      handed = std::move(waiter->handed);
      waiter->handed.reset();
    } else if (waiter->mayOpen) {
      --open_;
      next = grantOpenLocked();
    } else if (!waiter->woken) {
      waiters_.erase(waiter->position);
    }
  }
  if (next)
    wake(next);
  if (handed)
    release(std::move(*handed));
}

// Leaves exactly one outcome: an error, a connection, a reserved place in open_, or a queued
// waiter, in which case found stays empty until endWait() fills it.
Pool::Found Pool::takeOrQueue(const boost::asio::any_io_executor& executor, const void* context,
                              util::Deadline deadline, std::shared_ptr<Waiter>& waiter) {
  Found found;
  std::vector<Idle> expired;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      found.error = ErrPoolClosed();
    } else if (auto idle = takeIdleLocked(expired, context)) {
      found.connection = std::move(idle);
    } else if (belowOpenLimitLocked()) {
      ++open_;
      found.mayOpen = true;
    } else {
      waiter = std::make_shared<Waiter>(executor);
      waiter->timer.expires_at(timerDeadline(deadline));
      // The list iterator stays valid while others come and go, so a waiter that gives up can be
      // erased without a search.
      waiter->position = waiters_.insert(waiters_.end(), waiter);
      ++waitCount_;
    }
  }
  expired.clear();  // closes them, outside the lock
  return found;
}

// Decides by the waiter's state rather than by how the timer ended, since a connection may be
// handed over just as the timer expires and must not be lost. Woken with neither a connection nor
// a place means close() did it; not woken means the deadline passed and the waiter is still
// queued.
Pool::Found Pool::endWait(std::shared_ptr<Waiter>& waiter, util::Clock::time_point start) {
  Found found;
  std::lock_guard lock(mutex_);
  waitDuration_ += util::Clock::now() - start;
  if (waiter->handed) {
    found.connection = std::move(waiter->handed);
    waiter->handed.reset();
  } else if (waiter->mayOpen) {
    found.mayOpen = true;
  } else if (waiter->woken) {
    found.error = ErrPoolClosed();
  } else {
    waiters_.erase(waiter->position);
    found.error = util::ErrDeadlineExceeded();
  }
  // Disarms the Abandon guard in acquire(), whose destructor would otherwise undo what was just
  // taken.
  waiter.reset();
  return found;
}

// The caller must already hold a place in open_. Each error return gives it back, which may wake
// the next waiter; on success it stays with the connection until release() or discard().
boost::asio::awaitable<util::Result<Lease>> Pool::openLease(util::Deadline deadline) {
  if (util::Error refused = gate_.enter(util::Clock::now())) {
    releaseOpenSlot();
    co_return refused;
  }
  // Connecting blocks, so it runs on the blocking pool while this I/O thread goes on with other
  // work.
  Opened opened = co_await blocking_->run([this, &deadline] {
    Opened result;
    auto connection = openConnection(deadline);
    if (connection) {
      result.connection.emplace(std::move(connection.value()));
    } else {
      result.error = connection.error();
    }
    return result;
  });
  if (opened.error) {
    util::Error failed = gate_.failed(opened.error);
    releaseOpenSlot();
    co_return failed;
  }
  gate_.succeeded();
  co_return Lease(this, std::move(*opened.connection));
}

boost::asio::awaitable<util::Result<Lease>> Pool::acquire(util::Deadline deadline) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const void* const context = &boost::asio::query(executor, boost::asio::execution::context);
  for (;;) {
    // Checked again on each turn, so a run of dead idle connections cannot carry the caller past
    // its deadline.
    if (util::Clock::now() >= deadline)
      co_return util::ErrDeadlineExceeded();
    std::shared_ptr<Waiter> waiter;
    Found found = takeOrQueue(executor, context, deadline, waiter);
    if (waiter) {
      // Should this coroutine be destroyed while it waits, the waiter must not keep what it
      // would be handed.
      struct Abandon {
        Pool* pool;
        std::shared_ptr<Waiter>* waiter;
        ~Abandon() {
          if (*waiter)
            pool->abandon(*waiter);
        }
      } abandon{this, &waiter};
      const auto start = util::Clock::now();
      // as_tuple turns the cancellation that wake() causes into a plain result instead of an
      // exception.
      co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      found = endWait(waiter, start);
    }
    if (found.error)
      co_return found.error;
    if (!found.connection)
      co_return co_await openLease(deadline);  // a place to open one
    if (found.connection->stillAlive())
      co_return Lease(this, std::move(*found.connection));
    // Its backend went away while it sat idle: close it and look again.
    discard(std::move(*found.connection));
  }
}

// The variant for blocking callers: it connects on the calling thread and, with no idle connection
// and the limit reached, returns an error instead of queueing.
util::Result<Lease> Pool::acquireNow(util::Deadline deadline) {
  for (;;) {
    std::vector<Idle> expired;
    std::optional<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return ErrPoolClosed();
      connection = takeIdleLocked(expired, nullptr);
      if (!connection) {
        if (!belowOpenLimitLocked())
          return ErrNoFreeConnection();
        ++open_;
      }
    }
    expired.clear();
    if (connection) {
      if (connection->stillAlive())
        return Lease(this, std::move(*connection));
      discard(std::move(*connection));
      continue;
    }
    auto opened = openConnection(deadline);
    if (!opened) {
      releaseOpenSlot();
      return opened.error();
    }
    return Lease(this, std::move(opened.value()));
  }
}

util::Result<Connection> Pool::openConnection(util::Deadline deadline) const {
  auto connection = Connection::open(options_.addr, deadline);
  if (connection)
    connection->setStatementMode(options_.statements);
  return connection;
}

// The lease lives in this coroutine's frame until the reply is complete and then returns the
// connection. The one deadline covers both the wait for a connection and the statement, and the
// text behind sql must stay valid until then.
boost::asio::awaitable<Reply> Pool::query(util::Deadline deadline, std::string_view sql,
                                          Params params) {
  auto lease = co_await acquire(deadline);
  if (!lease)
    co_return Reply::failed(lease.error());
  co_return co_await query(*lease, deadline, sql, std::move(params));
}

boost::asio::awaitable<Reply> Pool::query(Lease& lease, util::Deadline deadline,
                                          std::string_view sql, Params params) {
  // On this thread: the statement waits through its reactor, with no hand-over to another one.
  co_return co_await lease.connection().execAsync(sql, params, deadline, *blocking_);
}

// Prepares the texts on a single connection, which shows up a faulty one early; other connections
// prepare them at their first run. Stops at the first error.
util::Error Pool::prepare(const std::vector<std::string_view>& texts) {
  auto lease = acquireNow(util::kNoDeadline);
  if (!lease) {
    // Every connection is busy: each prepares the texts at their first run.
    if (is(lease.error(), ErrNoFreeConnection()))
      return {};
    return lease.error();
  }
  for (std::string_view sql : texts) {
    if (util::Error error = lease->connection().prepare(sql, util::kNoDeadline))
      return error;
  }
  return {};
}

// Reaches only the connections idle at this moment; leased ones keep their statements. A failure
// does not stop the loop, and the first error is the one reported.
util::Error Pool::forget(const std::vector<std::string_view>& texts, util::Deadline deadline) {
  std::vector<Idle> holders;
  {
    std::lock_guard lock(mutex_);
    holders.swap(idle_);
  }
  // Taken out of the idle list meanwhile, they count as in use; each comes back (or is closed)
  // through release().
  util::Error first;
  for (Idle& held : holders) {
    for (std::string_view sql : texts) {
      if (auto error = held.connection.forget(sql, deadline); error && !first)
        first = error;
    }
    release(std::move(held.connection));
  }
  return first;
}

util::Error Pool::ping(util::Deadline deadline) {
  auto lease = acquireNow(deadline);
  if (!lease)
    return lease.error();
  return lease->connection().ping(deadline);
}

PoolStats Pool::stats() const {
  std::lock_guard lock(mutex_);
  PoolStats stats;
  stats.MaxOpenConnections = std::max<std::int64_t>(options_.maxOpenConns, 0);
  stats.OpenConnections = open_;
  stats.Idle = static_cast<std::int64_t>(idle_.size());
  // Includes places whose connection is still being opened: with open_ at 8 and 3 idle, 5 count as
  // in use.
  stats.InUse = open_ - stats.Idle;
  stats.WaitCount = waitCount_;
  stats.WaitDuration = waitDuration_.count();
  stats.MaxIdleClosed = maxIdleClosed_;
  stats.MaxIdleTimeClosed = maxIdleTimeClosed_;
  stats.MaxLifetimeClosed = 0;
  return stats;
}

// Leased connections are not waited for; release() closes them as they come back, because closed_
// is set. Marking waiters woken without giving them anything is what endWait() reads as a closed
// pool. A repeated call finds both lists empty.
void Pool::close() {
  std::vector<Idle> closing;
  std::list<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= static_cast<std::int64_t>(closing.size());
    waiting.swap(waiters_);
    for (const auto& waiter : waiting)
      waiter->woken = true;
  }
  for (const auto& waiter : waiting)
    wake(waiter);
}

void Pool::cleanIdle() {
  std::unique_lock lock(mutex_);
  while (!stopCleaner_) {
    if (idle_.empty()) {
      cleanerWake_.wait(lock);
      continue;
    }
    // The front entry is the oldest, so nothing is due before it. After either wait the loop looks
    // again, as that entry may have been taken meanwhile.
    const auto due = idle_.front().since + options_.maxIdleTime;
    if (util::Clock::now() < due) {
      cleanerWake_.wait_until(lock, due);
      continue;
    }
    std::vector<Idle> expired;
    takeExpiredLocked(expired);
    // Closing can take time, so the mutex is free while the expired connections are destroyed.
    lock.unlock();
    expired.clear();
    lock.lock();
  }
}

util::Result<std::shared_ptr<Pool>> New(const std::string& addr, std::int64_t maxOpenConns,
                                        std::int64_t maxIdleConns,
                                        std::chrono::nanoseconds maxIdleTime,
                                        util::WorkPool& blocking) {
  return New(PoolOptions{addr, maxOpenConns, maxIdleConns, maxIdleTime}, blocking);
}

util::Result<std::shared_ptr<Pool>> New(PoolOptions options, util::WorkPool& blocking) {
  auto pool = std::make_shared<Pool>(std::move(options), blocking);
  // Constructing the pool opens no connection, so this ping makes the first one and an unreachable
  // database is reported here instead of at the first query.
  if (auto error = pool->ping(util::Clock::now() + kPingTimeout))
    return error;
  return pool;
}

}  // namespace quorvia::db
