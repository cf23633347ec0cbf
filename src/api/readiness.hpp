#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "db/pool.hpp"
#include "store/cache/redis_client.hpp"
#include "util/error.hpp"
#include "util/shared_check.hpp"

namespace quorvia::api {

// How long each dependency may take to answer the readiness check.
inline constexpr std::chrono::seconds kReadyTimeout{1};
// How long one check's answer serves every caller: a flood of readiness requests then costs
// the dependencies a statement each per period, however many callers there are.
inline constexpr std::chrono::seconds kReadyReuse{1};

// What GET /v1/ready asks before it says the instance may take traffic.
struct ReadinessChecks {
  // Must answer SELECT 1.
  std::shared_ptr<db::Pool> database;
  // Asked for PING when set (start-up sets it when the user cache or the shared rate limiter
  // keeps its data in Redis); without an answer the instance is ready but "degraded".
  std::shared_ptr<store::cache::RedisClient> redis;
};

// The answer of one check: ready when failed is empty, otherwise the first dependency that did
// not answer and why. degraded: ready, but Redis did not answer (the cache and the shared
// limiter go on without it).
struct ReadinessAnswer {
  std::string_view failed;
  util::Error error;
  bool degraded = false;
};

using SharedReadinessCheck = util::SharedCheck<ReadinessAnswer>;

}  // namespace quorvia::api
