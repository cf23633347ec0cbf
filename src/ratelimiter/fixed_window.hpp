#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "ratelimiter/config.hpp"
#include "ratelimiter/limiter.hpp"
#include "util/deadline.hpp"

namespace quorvia::ratelimiter {

// Reads the current time; tests pass a clock they move by hand.
using Now = std::function<util::Clock::time_point()>;

// How the entries of ended windows leave the table.
enum class Sweeping {
  background,  // a thread of the limiter sweeps the table regularly
  manual,      // only calls of sweep() do (for tests that drive the clock themselves)
};

struct FixedWindowOptions {
  Now now = util::Clock::now;
  Sweeping sweeping = Sweeping::background;
  // The most clients with an entry at once (0: kDefaultMaxClients). Each shard holds its share,
  // so the table is full for a new client once that client's shard is.
  std::size_t maxClients = static_cast<std::size_t>(kDefaultMaxClients);
};

// Admits up to limit requests per client in a window of its own: the window starts at the
// client's first admitted request and lasts window; refused requests neither count nor extend
// it, and a refusal tells the client to retry after the full window. A limit of 0 or less still
// admits the first request of each window.
//
// The table is split into shards, each under its own mutex, so requests of different clients
// rarely wait for each other; checking and counting a request is one step under that mutex, so
// simultaneous requests of one client cannot pass the limit together. Windows end by time alone
// (an entry whose window is over counts as absent), and one sweeping thread removes such
// entries, so memory follows the number of clients seen recently and no thread or timer is kept
// per client; after a sweep that freed much, the memory goes back to the system.
//
// The table holds at most maxClients entries. A client without an entry that comes while its
// shard is full, and no window there has ended, is refused as a client over its limit (the full
// window to wait). No entry is ever dropped before its window ends, so a flood of new addresses
// cannot give a counted client a fresh window: the clients already counted keep their counts, and
// only addresses the table has no room for wait.
class FixedWindowLimiter final : public Limiter {
 public:
  FixedWindowLimiter(std::int64_t limit, std::chrono::nanoseconds window,
                     FixedWindowOptions options = {});
  // Stops the sweeping thread.
  ~FixedWindowLimiter() override;
  FixedWindowLimiter(const FixedWindowLimiter&) = delete;
  FixedWindowLimiter& operator=(const FixedWindowLimiter&) = delete;

  Decision Allow(std::string_view ip) override;

  // Removes the entries of every client whose window has ended.
  void sweep();

  // Ends the sweeping thread and waits for it; later calls do nothing. Allow keeps working,
  // ended windows then leave the table only through sweep().
  void stop();

  // The number of clients that have an entry (ended windows not yet swept included).
  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t count = 0;          // requests admitted in the current window
    util::Clock::time_point ends{};  // when the current window is over
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  // Kept on a cache line of its own so threads working on neighbouring shards don't slow each
  // other down.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> clients;
    // No window in the shard ends before this (it may end later): a full shard has nothing to
    // reclaim until then.
    util::Clock::time_point earliestEnd = util::Clock::time_point::max();
    // A full shard looks for ended windows again only from then, so a flood of new clients
    // cannot make every request scan it.
    util::Clock::time_point nextReclaim{};
  };
  static constexpr std::size_t kShards = 64;

  Shard& shardOf(std::string_view ip);
  // Removes the shard's ended windows (under its mutex); gives back how many.
  static std::size_t removeEnded(Shard& shard, util::Clock::time_point now);
  // Whether a full shard has room after removing its ended windows (under its mutex).
  bool makeRoom(Shard& shard, util::Clock::time_point now);
  util::Clock::time_point windowEnd(util::Clock::time_point start) const;
  void sweepUntilStopped(std::chrono::nanoseconds interval);

  const std::int64_t limit_;
  const std::chrono::nanoseconds window_;
  const std::size_t maxPerShard_;
  const Now now_;
  std::array<Shard, kShards> shards_;

  std::mutex sweeperMutex_;
  std::condition_variable sweeperWake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The limiter of the service: limit requests per client and window, swept in the background,
// with room for maxClients clients (0: kDefaultMaxClients).
std::shared_ptr<FixedWindowLimiter> NewFixedWindowLimiter(
    std::int64_t limit, std::chrono::nanoseconds window,
    std::size_t maxClients = static_cast<std::size_t>(kDefaultMaxClients));

}  // namespace quorvia::ratelimiter
