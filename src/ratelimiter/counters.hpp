#pragma once

#include <cstdint>

namespace quorvia::ratelimiter {

// Requests answered 429 since the process started, for the metrics.
std::uint64_t refusedCount();
// Requests let through because the shared store (Redis) could not be asked.
std::uint64_t storeFailureCount();

void countRefusal();
void countStoreFailure();

}  // namespace quorvia::ratelimiter
