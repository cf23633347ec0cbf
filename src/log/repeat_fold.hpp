#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quorvia::log {

// Folds a run of like log lines (the same failure met by request after request) into at most
// one a second. The first occurrence after a quiet second is written at once; those that
// follow within the second are only counted, and the first one after it is written carrying
// the count of all that it stands for, itself included. Safe from any thread.
class RepeatFold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::seconds(1);

  // Counts one occurrence at now: the count to write on its line, or 0 to write no line.
  std::uint64_t add(Clock::time_point now) noexcept;

 private:
  std::mutex mutex_;
  bool wrote_ = false;
  Clock::time_point lastLine_{};
  std::uint64_t unwritten_ = 0;
};

}  // namespace quorvia::log
