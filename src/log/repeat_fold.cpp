/*
 * Counts occurrences under a lock and releases the total when a line is due.
 */
#include "log/repeat_fold.hpp"

namespace quorvia::log {

std::uint64_t RepeatFold::add(Clock::time_point now) noexcept {
  const std::lock_guard lock(mutex_);
  ++unwritten_;
  // Without wrote_, a clock still near its epoch would hold back the first line.
  if (wrote_ && now - lastLine_ < kPeriod)
    return 0;
  wrote_ = true;
  lastLine_ = now;
  const std::uint64_t count = unwritten_;
  unwritten_ = 0;
  return count;
}

}  // namespace quorvia::log
