#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvia::ratelimiter {

// Settings of the per-client request limit.
struct Config {
  std::int64_t RequestsPerTimeFrame = 0;  // requests one client address may make per window
  std::chrono::nanoseconds TimeFrame{0};  // length of the window
  bool Enabled = false;                   // whether requests are checked at all
  // Where the counts live: "memory" (this process alone) or "redis" (shared by every instance
  // that uses the same Redis); start-up treats any other text as "memory".
  std::string Store = "memory";
};

}  // namespace quorvia::ratelimiter
