// The pacing of connection attempts: free while they succeed; after a failure a few at a time,
// spaced, the others refused at once with the failure; free again after a success.

#include "db/connect_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvia::db {
namespace {

using namespace std::chrono_literals;

const util::Clock::time_point t0 = util::Clock::now();

TEST(ConnectGate, LetsEveryoneTryWhileAttemptsSucceed) {
  ConnectGate gate;
  for (int i = 0; i < 50; ++i)
    EXPECT_FALSE(gate.enter(t0)) << i;
  for (int i = 0; i < 50; ++i)
    gate.succeeded();
  EXPECT_FALSE(gate.enter(t0));
}

TEST(ConnectGate, AfterAFailureAFewSpacedAttemptsAndTheRestRefusedWithIt) {
  ConnectGate gate;
  ASSERT_FALSE(gate.enter(t0));
  const util::Error failed = gate.failed(util::Error::New("connection refused"));
  EXPECT_TRUE(is(failed, ErrDatabaseUnreachable()));
  EXPECT_EQ(failed.text(), "connection refused: database unreachable");

  // Refused within the spacing of the last start, with the failure; then one at a time.
  const util::Error refused = gate.enter(t0 + kAttemptSpacing / 2);
  EXPECT_TRUE(is(refused, ErrDatabaseUnreachable()));
  EXPECT_EQ(refused.text(), failed.text());
  util::Clock::time_point now = t0 + kAttemptSpacing;
  for (int i = 0; i < kAttemptsWhileUnreachable; ++i) {
    EXPECT_FALSE(gate.enter(now)) << i;
    now += kAttemptSpacing;
  }
  EXPECT_TRUE(gate.enter(now + 1h)) << "more than the attempts in flight";

  // One in flight ends failing: room for another, spaced again.
  gate.failed(util::Error::New("still refused"));
  EXPECT_FALSE(gate.enter(now + 1h)) << "no room after an attempt ended";
  EXPECT_EQ(gate.enter(now + 1h).text(), "still refused: database unreachable");

  // A success lets everyone try at once again.
  gate.succeeded();
  gate.succeeded();
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(gate.enter(now + 1h)) << i;
}

// Callers on many threads at once against a database that stays unreachable: never more
// attempts at a time than allowed, and no more than the spacing lets start.
TEST(ConnectGate, CallersOnManyThreadsShareTheFewAttempts) {
  ConnectGate gate;
  ASSERT_FALSE(gate.enter(util::Clock::now()));
  gate.failed(util::Error::New("refused"));
  constexpr auto kFor = 350ms;
  const auto end = util::Clock::now() + kFor;
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      while (util::Clock::now() < end) {
        if (gate.enter(util::Clock::now())) {
          ++refused;
          continue;
        }
        ++started;
        const int now = ++inFlight;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(1ms);
        --inFlight;
        gate.failed(util::Error::New("refused"));
      }
    });
  }
  for (auto& caller : callers)
    caller.join();
  EXPECT_LE(most.load(), kAttemptsWhileUnreachable);
  EXPECT_GE(started.load(), 1);
  EXPECT_LE(started.load(), kFor / kAttemptSpacing + 1);
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
}  // namespace quorvia::db
