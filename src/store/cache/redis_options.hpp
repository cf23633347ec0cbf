#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvia::store::cache {

struct RedisOptions {
  std::string addr;      // host:port
  std::string password;  // empty: no AUTH
  std::int64_t db = 0;   // 0 (or less): no SELECT
  // Our own limits, so a Redis server that hangs cannot hold a request for long; a nearer
  // deadline of the caller wins.
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds commandTimeout{3000};
  // Blocking connections kept open between commands; more may be open while many blocking
  // commands run at once.
  std::size_t maxIdle = 16;
};

}  // namespace quorvia::store::cache
