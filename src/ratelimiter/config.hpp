#pragma once

#include <chrono>
#include <cstdint>

namespace quorvia::ratelimiter {

// Settings of the per-client request limit.
struct Config {
  std::int64_t RequestsPerTimeFrame = 0;  // requests one client address may make per window
  std::chrono::nanoseconds TimeFrame{0};  // length of the window
  bool Enabled = false;                   // whether requests are checked at all
};

}  // namespace quorvia::ratelimiter
