// The fixed-window limiter: its window, its refusals, clients apart, simultaneous requests of one
// client, the removal of ended windows, and the bound on its table.

#include "ratelimiter/fixed_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::ratelimiter {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock that moves only when told to; it starts an hour after its epoch.
class FakeClock {
 public:
  util::Clock::time_point now() const { return util::Clock::time_point(nanoseconds(ns_.load())); }
  void set(nanoseconds sinceStart) { ns_.store((kStart + sinceStart).count()); }
  Now reader() const {
    return [this] { return now(); };
  }

 private:
  static constexpr nanoseconds kStart = 1h;
  std::atomic<std::int64_t> ns_{kStart.count()};
};

class FixedWindowTest : public ::testing::Test {
 protected:
  FixedWindowLimiter make(std::int64_t limit, nanoseconds window) {
    return FixedWindowLimiter(limit, window, {clock.reader(), Sweeping::manual});
  }
  FakeClock clock;
};

struct Step {
  nanoseconds at;  // time of the request since the clock's start
  bool allowed;
};

struct WindowCase {
  std::string name;
  std::int64_t limit;
  nanoseconds window;
  std::vector<Step> steps;  // requests of one client, in order
};

TEST_F(FixedWindowTest, AdmitsTheLimitPerWindowAndRefusesWithTheFullWindow) {
  const std::vector<WindowCase> cases = {
      {"limit within a window, then a new window", 20, 1min,
       [] {
         std::vector<Step> steps;
         for (int i = 0; i < 20; ++i)
           steps.push_back({i * 1s, true});
         steps.push_back({30s, false});
         steps.push_back({59s, false});
         steps.push_back({1min, true});
         return steps;
       }()},
      {"refused requests do not extend the window",
       2,
       10s,
       {{0s, true},
        {1s, true},
        {2s, false},
        {9999ms, false},
        {10s, true},  // the second window starts here
        {15s, true},
        {19s, false},
        {20s, true}}},
      {"the window starts at the first admitted request, not on a clock boundary",
       1,
       10s,
       {{7s, true}, {16999ms, false}, {17s, true}, {26999ms, false}, {27s, true}}},
      {"a client idle for several windows starts afresh",
       2,
       1s,
       {{0s, true}, {0s, true}, {0s, false}, {5500ms, true}, {6s, true}, {6400ms, false}}},
      {"a limit of zero admits one request per window",
       0,
       1s,
       {{0s, true}, {0s, false}, {999ms, false}, {1s, true}, {1500ms, false}}},
      {"a negative limit admits one request per window",
       -5,
       1s,
       {{0s, true}, {500ms, false}, {1s, true}}},
      {"a zero window never refuses", 1, 0s, {{0s, true}, {0s, true}, {0s, true}}},
      {"a negative window never refuses", 1, -1s, {{0s, true}, {0s, true}}},
      {"a window too long to add to the clock never ends",
       1,
       nanoseconds::max(),
       {{0s, true}, {1000h, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = make(c.limit, c.window);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      SCOPED_TRACE("request " + std::to_string(i + 1) + " at " + std::to_string(step.at.count()) +
                   "ns");
      clock.set(step.at);
      const auto decision = limiter.Allow("192.0.2.1");
      EXPECT_EQ(decision.allowed, step.allowed);
      EXPECT_EQ(decision.retryAfter, step.allowed ? 0ns : c.window);
    }
  }
}

TEST_F(FixedWindowTest, CountsClientsApart) {
  auto limiter = make(2, 1min);
  // Without a forwarding header the key carries the source port, so two connections of one host
  // are two clients.
  for (const std::string key : {"127.0.0.1:40000", "127.0.0.1:40001", "203.0.113.9", "::1"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(limiter.Allow(key).allowed);
    EXPECT_TRUE(limiter.Allow(key).allowed);
    EXPECT_FALSE(limiter.Allow(key).allowed);
  }

  // Many clients at once: each gets exactly its own limit, whichever shard it lands in.
  constexpr int kClients = 1000;
  int admitted = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i)
      admitted +=
          limiter.Allow("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)).allowed;
  }
  EXPECT_EQ(admitted, 2 * kClients);
}

// Requests of one client that arrive together must not slip past the limit between the check
// and the count.
TEST_F(FixedWindowTest, SimultaneousRequestsNeverPassTheLimit) {
  constexpr std::int64_t kLimit = 50;
  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 500;
  struct Case {
    std::string name;
    int clients;  // threads share the clients round robin
  };
  for (const Case& c : std::vector<Case>{{"one client", 1}, {"four clients", 4}}) {
    SCOPED_TRACE(c.name);
    auto limiter = make(kLimit, 1min);
    std::atomic<std::int64_t> admitted{0};
    std::atomic<std::int64_t> wrongRetryAfter{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string key = "198.51.100." + std::to_string(t % c.clients);
        start.arrive_and_wait();
        for (int i = 0; i < kCallsPerThread; ++i) {
          const auto decision = limiter.Allow(key);
          if (decision.allowed)
            ++admitted;
          else if (decision.retryAfter != 1min)
            ++wrongRetryAfter;
        }
      });
    }
    for (auto& thread : threads)
      thread.join();
    EXPECT_EQ(admitted.load(), kLimit * c.clients);
    EXPECT_EQ(wrongRetryAfter.load(), 0);
  }
}

// Windows end while threads keep counting and a sweeper keeps removing ended entries: in every
// window each client still gets exactly its limit, whether its entry is swept away, reused or
// made anew, and ended windows leave nothing behind.
TEST_F(FixedWindowTest, WindowsEndWhileThreadsCountAndTheTableIsSwept) {
  constexpr std::int64_t kLimit = 20;
  constexpr int kThreads = 8;
  constexpr int kClients = 12;  // shared by all threads, so each client is hit from several
  constexpr int kWindows = 6;
  constexpr int kCallsPerThread = 3 * kLimit * kClients / kThreads;
  auto limiter = make(kLimit, 10s);

  std::vector<std::atomic<std::int64_t>> admitted(kWindows * kClients);
  int window = 0;
  // Between two windows every thread has finished its calls; the last to arrive moves the
  // clock to the next window's start, which ends every window of the one before.
  std::barrier next(kThreads + 1, [&]() noexcept {
    ++window;
    clock.set(window * 10s);
  });
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) {
      limiter.sweep();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int w = 0; w < kWindows; ++w) {
        for (int i = 0; i < kCallsPerThread; ++i) {
          const int client = (t + i) % kClients;
          if (limiter.Allow("192.0.2." + std::to_string(client)).allowed)
            ++admitted[static_cast<std::size_t>(w * kClients + client)];
        }
        next.arrive_and_wait();
      }
    });
  }
  for (int w = 0; w < kWindows; ++w)
    next.arrive_and_wait();
  for (auto& thread : threads)
    thread.join();
  done.store(true);
  sweeper.join();

  for (int w = 0; w < kWindows; ++w) {
    for (int c = 0; c < kClients; ++c) {
      EXPECT_EQ(admitted[static_cast<std::size_t>(w * kClients + c)].load(), kLimit)
          << "window " << w << ", client " << c;
    }
  }
  limiter.sweep();
  EXPECT_EQ(limiter.size(), 0u) << "the clock stands at the end of the last window";
}

TEST_F(FixedWindowTest, SweepRemovesOnlyEndedWindows) {
  auto limiter = make(5, 10s);
  constexpr int kEarly = 5000;
  constexpr int kLate = 300;
  for (int i = 0; i < kEarly; ++i)
    limiter.Allow("early-" + std::to_string(i));
  clock.set(6s);
  for (int i = 0; i < kLate; ++i)
    limiter.Allow("late-" + std::to_string(i));
  ASSERT_EQ(limiter.size(), std::size_t{kEarly + kLate});

  clock.set(9999ms);
  limiter.sweep();
  EXPECT_EQ(limiter.size(), std::size_t{kEarly + kLate}) << "no window has ended yet";

  clock.set(10s);
  limiter.sweep();
  EXPECT_EQ(limiter.size(), std::size_t{kLate});
  // A swept client starts a new window; a late one is still in its first.
  EXPECT_TRUE(limiter.Allow("early-0").allowed);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(limiter.Allow("late-0").allowed);
  EXPECT_FALSE(limiter.Allow("late-0").allowed);

  clock.set(16s);
  limiter.sweep();
  EXPECT_EQ(limiter.size(), 1u) << "only early-0's new window is left";
  clock.set(20s);
  limiter.sweep();
  EXPECT_EQ(limiter.size(), 0u);
}

// A full table refuses clients it holds no entry for, as if over their limit, and never makes
// room by dropping a window that has not ended: the clients it holds keep their counts. Room
// comes back as windows end, without waiting for a sweep.
TEST_F(FixedWindowTest, FullTableRefusesNewClientsAndKeepsTheCountsItHolds) {
  constexpr std::size_t kMaxClients = 256;
  constexpr std::int64_t kLimit = 2;
  FixedWindowLimiter limiter(kLimit, 10s, {clock.reader(), Sweeping::manual, kMaxClients});
  ASSERT_TRUE(limiter.Allow("held").allowed);

  int admitted = 1;
  for (int i = 0; i < 4000; ++i)
    admitted += limiter.Allow("flood-" + std::to_string(i)).allowed ? 1 : 0;
  EXPECT_LE(limiter.size(), kMaxClients);
  EXPECT_EQ(static_cast<std::size_t>(admitted), limiter.size());
  EXPECT_GT(admitted, static_cast<int>(kMaxClients / 2)) << "the shards fill about evenly";

  const Decision newcomer = limiter.Allow("newcomer");
  EXPECT_FALSE(newcomer.allowed);
  EXPECT_EQ(newcomer.retryAfter, 10s);
  EXPECT_TRUE(limiter.Allow("held").allowed) << "its second request of the window";
  EXPECT_FALSE(limiter.Allow("held").allowed) << "and no third";

  clock.set(5s);
  EXPECT_FALSE(limiter.Allow("newcomer").allowed) << "no window has ended";
  clock.set(10s);
  EXPECT_TRUE(limiter.Allow("newcomer").allowed) << "ended windows make room";
  EXPECT_TRUE(limiter.Allow("held").allowed) << "a new window of its own";
  EXPECT_LE(limiter.size(), kMaxClients);

  clock.set(20s);
  limiter.sweep();
  EXPECT_EQ(limiter.size(), 0u);
}

// The limiter made for the service sweeps by itself, and stopping it ends its thread.
TEST(FixedWindowBackground, SweepsEndedWindowsWithoutBeingAsked) {
  const auto limiter = NewFixedWindowLimiter(1, 1ms);
  for (int i = 0; i < 100; ++i)
    limiter->Allow("192.0.2." + std::to_string(i));
  ASSERT_GT(limiter->size(), 0u);

  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (limiter->size() > 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(limiter->size(), 0u);

  limiter->stop();
  limiter->stop();
  EXPECT_TRUE(limiter->Allow("192.0.2.1").allowed) << "a stopped limiter still decides";
}

}  // namespace
}  // namespace quorvia::ratelimiter
