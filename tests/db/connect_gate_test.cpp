// The pacing of connection attempts: free while they succeed; after a failure a few at a time,
// spaced, the others refused at once with the failure; free again after a success.

#include "db/connect_gate.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvia::db
