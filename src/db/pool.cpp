#include "db/pool.hpp"

#include <algorithm>

namespace quorvia::db {

Pool::Pool(PoolOptions options) : options_(std::move(options)) {
  if (options_.maxOpenConns > 0 && options_.maxIdleConns > options_.maxOpenConns) {
    options_.maxIdleConns = options_.maxOpenConns;
  }
}

util::Error Pool::ping(util::Deadline deadline) {
  std::optional<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      connection.emplace(std::move(idle_.back().connection));
      idle_.pop_back();
    }
  }
  if (!connection) {
    auto opened = Connection::open(options_.addr, deadline);
    if (!opened)
      return opened.error();
    connection.emplace(std::move(opened.value()));
  }
  if (auto error = connection->ping(deadline))
    return error;
  putIdle(std::move(*connection));
  return {};
}

void Pool::putIdle(Connection connection) {
  if (!connection.healthy() || options_.maxIdleConns <= 0)
    return;
  std::lock_guard lock(mutex_);
  if (static_cast<std::int64_t>(idle_.size()) >= options_.maxIdleConns)
    return;
  idle_.push_back(Idle{std::move(connection), util::Clock::now()});
}

void Pool::close() {
  std::lock_guard lock(mutex_);
  idle_.clear();
}

util::Result<std::shared_ptr<Pool>> New(const std::string& addr, std::int64_t maxOpenConns,
                                        std::int64_t maxIdleConns,
                                        std::chrono::nanoseconds maxIdleTime) {
  auto pool = std::make_shared<Pool>(PoolOptions{addr, maxOpenConns, maxIdleConns, maxIdleTime});
  if (auto error = pool->ping(util::Clock::now() + kPingTimeout))
    return error;
  return pool;
}

}  // namespace quorvia::db
