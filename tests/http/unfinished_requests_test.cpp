// The budget of unfinished requests: the request holding the most gives way when a new byte
// would pass the budget, whether another or the one that asks; what is released or shed counts
// as free at once; shedding a request ends a read waiting on its socket; and the sum stays
// within the budget while many threads hold and release at once.

#include "http/unfinished_requests.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

namespace quorvia::http {
namespace {

TEST(UnfinishedRequests, TheLargestGivesWayAndWhatIsLetGoIsFreeAtOnce) {
  struct Case {
    std::string name;
    std::size_t first;      // what the first request holds
    std::size_t second;     // what the second then asks for
    bool firstShed;         // the first was shed for it
    bool secondHolds;       // the second got its bytes
    std::size_t heldAfter;  // the sum afterwards
  };
  const std::vector<Case> cases = {
      {"both fit", 40, 60, false, true, 100},
      {"the other holds more: it is shed", 60, 50, true, true, 50},
      {"the one that asks would hold more: it is shed", 30, 80, false, false, 30},
      {"asking for more than the whole budget", 10, 101, false, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnfinishedRequests budget(100);
    UnfinishedRequests::Holding first(&budget, -1);
    UnfinishedRequests::Holding second(&budget, -1);
    ASSERT_TRUE(first.hold(c.first));
    EXPECT_EQ(second.hold(c.second), c.secondHolds);
    EXPECT_EQ(first.shed(), c.firstShed);
    EXPECT_EQ(second.shed(), !c.secondHolds);
    EXPECT_EQ(budget.heldBytes(), c.heldAfter);
    // A shed request stays shed; a released one holds nothing.
    EXPECT_EQ(first.hold(1), !c.firstShed);
    first.release();
    second.release();
    EXPECT_EQ(budget.heldBytes(), 0u);
  }
}

TEST(UnfinishedRequests, GrowingAndShrinkingChargeTheDifference) {
  UnfinishedRequests budget(100);
  UnfinishedRequests::Holding one(&budget, -1);
  ASSERT_TRUE(one.hold(90));
  ASSERT_TRUE(one.hold(100));  // its own bytes do not count twice
  ASSERT_TRUE(one.hold(20));
  UnfinishedRequests::Holding other(&budget, -1);
  EXPECT_TRUE(other.hold(80));
  EXPECT_EQ(budget.heldBytes(), 100u);
  EXPECT_EQ(budget.shedCount(), 0u);
  // Without a budget nothing is counted or shed.
  UnfinishedRequests::Holding uncounted(nullptr, -1);
  EXPECT_TRUE(uncounted.hold(std::size_t{1} << 40));
}

TEST(UnfinishedRequests, ShedRequestsReadWaitsEndAtOnce) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UnfinishedRequests budget(100);
  {
    UnfinishedRequests::Holding stalled(&budget, pair[0]);
    ASSERT_TRUE(stalled.hold(70));
    UnfinishedRequests::Holding other(&budget, -1);
    ASSERT_TRUE(other.hold(40));
    EXPECT_TRUE(stalled.shed());
    // Its reading side is shut: a read that waits for a client that sends nothing ends.
    pollfd readable{pair[0], POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 1000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(pair[0], &byte, 1, 0), 0);
  }
  EXPECT_EQ(budget.heldBytes(), 0u);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(UnfinishedRequests, ManyThreadsStayWithinTheBudget) {
  constexpr std::size_t kBudget = 1000;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  UnfinishedRequests budget(kBudget);
  std::vector<std::thread> threads;
  std::atomic<bool> overBudget{false};
  // Held while the threads run, so that one thread at its largest passes the budget whatever
  // the number of cores that run them at once.
  UnfinishedRequests::Holding standing(&budget, -1);
  ASSERT_TRUE(standing.hold(450));
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&budget, &overBudget, t] {
      for (int round = 0; round < kRounds; ++round) {
        UnfinishedRequests::Holding request(&budget, -1);
        for (std::size_t bytes = 50; bytes <= 600; bytes += 50 + static_cast<std::size_t>(t)) {
          if (!request.hold(bytes))
            break;
          if (budget.heldBytes() > kBudget)
            overBudget = true;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  standing.release();
  EXPECT_FALSE(overBudget.load());
  EXPECT_EQ(budget.heldBytes(), 0u);
  EXPECT_GT(budget.shedCount(), 0u);
}

}  // namespace
}  // namespace quorvia::http
