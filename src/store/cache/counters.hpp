#pragma once

#include <cstdint>

namespace quorvia::store::cache {

// What the user cache has done since the process started, for the metrics.
struct CacheCounters {
  std::uint64_t hits = 0;    // Get found the user
  std::uint64_t misses = 0;  // Get found no entry
  std::uint64_t errors = 0;  // Get, Set or Delete failed (Redis, or a value that is no user)
};

CacheCounters cacheCounters();

// Called by the cache's operations.
void countCacheHit();
void countCacheMiss();
void countCacheError();

}  // namespace quorvia::store::cache
