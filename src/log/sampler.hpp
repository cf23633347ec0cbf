#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "log/level.hpp"

namespace quorvia::log {

// Thins out repeated entries: within each one-second tick of the clock, of the entries with the
// same level and message the first `first` are admitted and after that every `thereafter`-th
// (with 100 and 100: entries 1 to 100, then 200, 300, ...). thereafter 0 admits none after the
// first. Fatal entries are always admitted.
//
// Counters live in a fixed table indexed by a hash of the message, one table per level, so the
// cost is one atomic update per entry and no allocation; two messages that share a slot are
// counted together, which only makes sampling a little stricter for them.
class Sampler {
 public:
  Sampler(std::uint64_t first, std::uint64_t thereafter);

  // Counts the entry and tells whether it is to be written. unixSeconds is the current time,
  // whole seconds since the Unix epoch; it names the tick. Safe to call from any thread.
  bool admit(Level level, std::string_view msg, std::int64_t unixSeconds) noexcept;

 private:
  static constexpr std::size_t kSlotsPerLevel = 4096;
  static constexpr std::size_t kSampledLevels = 4;  // debug, info, warn, error

  std::uint64_t first_;
  std::uint64_t thereafter_;
  // Each slot holds the tick (low 32 bits of the second) in its upper half and that tick's count
  // in its lower half, so starting a new tick and counting are one compare-and-swap.
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
};

}  // namespace quorvia::log
