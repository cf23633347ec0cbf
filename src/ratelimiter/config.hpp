#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvia::ratelimiter {

// The most clients the in-memory table holds by default. An entry costs about 130 bytes (an IPv6
// address as its key), so a full table stays near 65 MB; half a million distinct addresses within
// one window is far more than the real clients of one instance.
inline constexpr std::int64_t kDefaultMaxClients = 500'000;

// Settings of the per-client request limit.
struct Config {
  std::int64_t RequestsPerTimeFrame = 0;  // requests one client address may make per window
  std::chrono::nanoseconds TimeFrame{0};  // length of the window
  bool Enabled = false;                   // whether requests are checked at all
  // Where the counts live: "memory" (this process alone) or "redis" (shared by every instance
  // that uses the same Redis); start-up treats any other text as "memory".
  std::string Store = "memory";
  // The most clients the in-memory table counts at once; past it new clients are refused.
  std::int64_t MaxClients = kDefaultMaxClients;
};

}  // namespace quorvia::ratelimiter
