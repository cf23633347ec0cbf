#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "util/deadline.hpp"

namespace quorvia::util {

// Lets one of many callers through per interval, for warnings that a failing dependency would
// otherwise repeat on every request. Safe from any thread; costs one atomic load when it says
// no.
class Throttle {
 public:
  explicit Throttle(std::chrono::nanoseconds interval) : interval_(interval) {}

  // True for the first caller of each interval.
  bool admit() {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t next = next_.load(std::memory_order_relaxed);
    if (now < next)
      return false;
    const std::int64_t after = now + std::chrono::duration_cast<Clock::duration>(interval_).count();
    return next_.compare_exchange_strong(next, after, std::memory_order_relaxed);
  }

 private:
  std::chrono::nanoseconds interval_;
  std::atomic<std::int64_t> next_{0};
};

}  // namespace quorvia::util
