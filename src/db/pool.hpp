#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "db/connection.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace quorvia::db {

struct PoolOptions {
  std::string addr;               // PostgreSQL connection string, handed to libpq unchanged
  std::int64_t maxOpenConns = 0;  // 0 or less: no limit
  std::int64_t maxIdleConns = 0;  // 0 or less: none kept; above maxOpenConns: lowered to it
  std::chrono::nanoseconds maxIdleTime{0};  // 0 or less: never closed for idleness
};

// The database connection pool, shared by every request.
class Pool {
 public:
  explicit Pool(PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const PoolOptions& options() const { return options_; }

  // Opens a connection (or reuses an idle one) and makes a round trip before deadline; the
  // connection then stays in the pool. Blocks: call it at start-up or on the blocking pool.
  util::Error ping(util::Deadline deadline);

  // Closes every idle connection.
  void close();

 private:
  struct Idle {
    Connection connection;
    util::Clock::time_point since;
  };
  void putIdle(Connection connection);

  PoolOptions options_;
  std::mutex mutex_;
  std::deque<Idle> idle_;  // guarded by mutex_
};

// Time the start-up ping may take.
inline constexpr std::chrono::seconds kPingTimeout{5};

// Opens the pool with its limits and verifies it with a ping of at most five seconds.
util::Result<std::shared_ptr<Pool>> New(const std::string& addr, std::int64_t maxOpenConns,
                                        std::int64_t maxIdleConns,
                                        std::chrono::nanoseconds maxIdleTime);

}  // namespace quorvia::db
