#include "ratelimiter/fixed_window.hpp"

#include <algorithm>
#include <utility>

#include "http/memory_release.hpp"

namespace quorvia::ratelimiter {
namespace {

using namespace std::chrono_literals;

// How often the background thread sweeps: once per window, but not so often that a tiny window
// keeps it busy, nor so rarely that a long window leaves its ended entries in memory for long.
constexpr std::chrono::nanoseconds kMinSweepInterval = 1s;
constexpr std::chrono::nanoseconds kMaxSweepInterval = 1min;

// A shard whose table holds fewer entries than this share of its buckets gives the bucket
// array back after a sweep, so a flood of clients leaves no lasting memory behind.
constexpr std::size_t kSparseBucketRatio = 8;
constexpr std::size_t kMinBucketsToShrink = 64;

// A sweep that removed at least this many entries gives the freed memory back to the system:
// the allocator would otherwise keep the nodes of a flood of clients for good.
constexpr std::size_t kReleaseAfterRemoved = 4096;

// How often a full shard looks for ended windows to make room.
constexpr std::chrono::nanoseconds kReclaimInterval = 100ms;

std::size_t perShard(std::size_t maxClients, std::size_t shards) {
  if (maxClients == 0)
    maxClients = static_cast<std::size_t>(kDefaultMaxClients);
  return std::max<std::size_t>(1, maxClients / shards);
}

}  // namespace

FixedWindowLimiter::FixedWindowLimiter(std::int64_t limit, std::chrono::nanoseconds window,
                                       FixedWindowOptions options)
    : limit_(limit),
      window_(window),
      maxPerShard_(perShard(options.maxClients, kShards)),
      now_(options.now ? std::move(options.now) : Now(util::Clock::now)) {
  if (options.sweeping == Sweeping::background) {
    const auto interval = std::clamp(window_, kMinSweepInterval, kMaxSweepInterval);
    sweeper_ = std::thread([this, interval] { sweepUntilStopped(interval); });
  }
}

FixedWindowLimiter::~FixedWindowLimiter() {
  stop();
}

Decision FixedWindowLimiter::Allow(std::string_view ip) {
  const auto now = now_();
  auto& shard = shardOf(ip);
  std::lock_guard lock(shard.mutex);

  const auto it = shard.clients.find(ip);
  if (it == shard.clients.end()) {
    if (shard.clients.size() >= maxPerShard_ && !makeRoom(shard, now))
      return {false, window_};
    const auto ends = windowEnd(now);
    shard.clients.emplace(std::string(ip), Entry{1, ends});
    shard.earliestEnd = std::min(shard.earliestEnd, ends);
    return {true, {}};
  }
  auto& entry = it->second;
  if (now >= entry.ends) {
    // The window is over and the sweep has not come by yet: this request opens the next one.
    entry = Entry{1, windowEnd(now)};
    return {true, {}};
  }
  if (entry.count >= limit_)
    return {false, window_};
  ++entry.count;
  return {true, {}};
}

void FixedWindowLimiter::sweep() {
  const auto now = now_();
  std::size_t removed = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    removed += removeEnded(shard, now);
    if (shard.clients.bucket_count() >= kMinBucketsToShrink &&
        shard.clients.size() * kSparseBucketRatio < shard.clients.bucket_count()) {
      shard.clients.rehash(0);
    }
  }
  if (removed >= kReleaseAfterRemoved)
    http::releaseFreeMemory();
}

std::size_t FixedWindowLimiter::removeEnded(Shard& shard, util::Clock::time_point now) {
  std::size_t removed = 0;
  auto earliest = util::Clock::time_point::max();
  for (auto it = shard.clients.begin(); it != shard.clients.end();) {
    if (now >= it->second.ends) {
      it = shard.clients.erase(it);
      ++removed;
    } else {
      earliest = std::min(earliest, it->second.ends);
      ++it;
    }
  }
  shard.earliestEnd = earliest;
  return removed;
}

bool FixedWindowLimiter::makeRoom(Shard& shard, util::Clock::time_point now) {
  if (now < shard.earliestEnd || now < shard.nextReclaim)
    return false;
  shard.nextReclaim = now + kReclaimInterval;
  removeEnded(shard, now);
  return shard.clients.size() < maxPerShard_;
}

void FixedWindowLimiter::stop() {
  {
    std::lock_guard lock(sweeperMutex_);
    stopping_ = true;
  }
  sweeperWake_.notify_all();
  if (sweeper_.joinable())
    sweeper_.join();
}

std::size_t FixedWindowLimiter::size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    total += shard.clients.size();
  }
  return total;
}

FixedWindowLimiter::Shard& FixedWindowLimiter::shardOf(std::string_view ip) {
  return shards_[KeyHash{}(ip) % kShards];
}

util::Clock::time_point FixedWindowLimiter::windowEnd(util::Clock::time_point start) const {
  if (window_ <= std::chrono::nanoseconds::zero())
    return start;
  // A window too long to add is one that never ends.
  if (start > util::Clock::time_point::max() - window_)
    return util::Clock::time_point::max();
  return start + window_;
}

void FixedWindowLimiter::sweepUntilStopped(std::chrono::nanoseconds interval) {
  std::unique_lock lock(sweeperMutex_);
  while (!sweeperWake_.wait_for(lock, interval, [this] { return stopping_; })) {
    lock.unlock();
    sweep();
    lock.lock();
  }
}

std::shared_ptr<FixedWindowLimiter> NewFixedWindowLimiter(std::int64_t limit,
                                                          std::chrono::nanoseconds window,
                                                          std::size_t maxClients) {
  FixedWindowOptions options;
  options.maxClients = maxClients;
  return std::make_shared<FixedWindowLimiter>(limit, window, std::move(options));
}

}  // namespace quorvia::ratelimiter
