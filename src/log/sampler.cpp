/*
 * Decides whether a repeated message is written by hashing it to a slot of its level and counting
 * it there without a lock; the count within the current second then settles the answer.
 */
#include "log/sampler.hpp"

namespace quorvia::log {
namespace {

constexpr std::uint64_t kCountMask = 0xFFFF'FFFFu;

// FNV-1a: fast and spreads short texts well enough for a slot index.
std::uint64_t hashText(std::string_view text) noexcept {
  std::uint64_t h = 14695981039346656037u;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211u;
  }
  return h;
}

}  // namespace

Sampler::Sampler(std::uint64_t first, std::uint64_t thereafter)
    : first_(first),
      thereafter_(thereafter),
      slots_(std::make_unique<std::atomic<std::uint64_t>[]>(kSlotsPerLevel * kSampledLevels)) {}

bool Sampler::admit(Level level, std::string_view msg, std::int64_t unixSeconds) noexcept {
  const auto levelIndex = static_cast<std::size_t>(level);
  if (levelIndex >= kSampledLevels)
    return true;
  auto& slot = slots_[levelIndex * kSlotsPerLevel + hashText(msg) % kSlotsPerLevel];

  const std::uint64_t tick = static_cast<std::uint64_t>(unixSeconds) & kCountMask;
  std::uint64_t seen = slot.load(std::memory_order_relaxed);
  std::uint64_t count = 0;
  for (;;) {
    const bool sameTick = (seen >> 32) == tick;
    const std::uint64_t prior = sameTick ? (seen & kCountMask) : 0;
    if (prior == kCountMask) {  // saturated: keep the count where it is
      count = prior;
      break;
    }
    count = prior + 1;
    // A failed exchange reloads seen, so the next round works out the count afresh from what
    // another thread stored.
    if (slot.compare_exchange_weak(seen, (tick << 32) | count, std::memory_order_relaxed))
      break;
  }

  if (count <= first_)
    return true;
  // With first 100 and thereafter 50, count 150 leaves 50 % 50 == 0 and is admitted, while 151 is
  // not. Zero is tested first because it cannot be a divisor.
  return thereafter_ != 0 && (count - first_) % thereafter_ == 0;
}

}  // namespace quorvia::log
