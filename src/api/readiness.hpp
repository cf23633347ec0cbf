#pragma once

#include <chrono>
#include <memory>

#include "db/pool.hpp"
#include "store/cache/redis_client.hpp"

namespace quorvia::api {

// How long each dependency may take to answer the readiness check.
inline constexpr std::chrono::seconds kReadyTimeout{1};

// What GET /v1/ready asks before it says the instance may take traffic.
struct ReadinessChecks {
  // Must answer SELECT 1.
  std::shared_ptr<db::Pool> database;
  // Asked for PING when set (start-up sets it when the user cache or the shared rate limiter
  // keeps its data in Redis); without an answer the instance is ready but "degraded".
  std::shared_ptr<store::cache::RedisClient> redis;
};

}  // namespace quorvia::api
