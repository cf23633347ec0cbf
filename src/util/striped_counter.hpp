#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvia::util {

// A count that many threads add to without fighting over one cache line: each thread adds to a
// stripe of its own (threads beyond the number of stripes share them), and reading sums them.
// Adding is a relaxed increment of a line that stays in the adding core's cache.
class StripedCounter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    stripes_[stripeOfThisThread()].value.fetch_add(n, std::memory_order_relaxed);
  }

  std::uint64_t total() const noexcept {
    std::uint64_t sum = 0;
    for (const auto& stripe : stripes_)
      sum += stripe.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kStripes = 32;
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> value{0};
  };

  static std::size_t stripeOfThisThread() noexcept {
    static std::atomic<std::size_t> nextThread{0};
    thread_local const std::size_t stripe =
        nextThread.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
  }

  std::array<Stripe, kStripes> stripes_{};
};

}  // namespace quorvia::util
