// The delay proxy of the tests in front of the test run's PostgreSQL: every round trip through
// it takes at least twice its delay, and round trips on many connections overlap instead of
// queueing behind one another.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <vector>

#include "db/connection.hpp"
#include "support/delay_proxy.hpp"
#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDelay = 1ms;
constexpr int kRoundTrips = 20;

// The database's address with its port replaced by port.
std::string throughPort(const std::string& url, int port) {
  return std::regex_replace(url, std::regex(":[0-9]+/"), ":" + std::to_string(port) + "/");
}

db::Connection openThrough(const std::string& url) {
  auto connection = db::Connection::open(url, Clock::now() + 10s);
  EXPECT_TRUE(connection) << connection.error().text();
  return std::move(connection.value());
}

// The time of each of kRoundTrips pings on connection.
std::vector<Clock::duration> pingTimes(db::Connection& connection) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    const util::Error err = connection.ping(Clock::now() + 5s);
    EXPECT_FALSE(err) << err.text();
    times.push_back(Clock::now() - start);
  }
  return times;
}

TEST(DelayProxy, EachRoundTripTakesTwiceTheDelayAndConnectionsOverlap) {
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  const std::regex portOf(":([0-9]+)/");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(db.url(), match, portOf)) << db.url();
  DelayProxy proxy(std::stoi(match[1]), kDelay);
  const std::string url = throughPort(db.url(), proxy.port());

  db::Connection alone = openThrough(url);
  Clock::duration aloneTotal{};
  for (const auto& took : pingTimes(alone)) {
    EXPECT_GE(took, 2 * kDelay);
    aloneTotal += took;
  }

  // Eight connections pinging at once finish in well under the time of their round trips one
  // after the other, as one connection alone took them on this machine just now.
  constexpr int kConnections = 8;
  std::vector<db::Connection> connections;
  for (int i = 0; i < kConnections; ++i)
    connections.push_back(openThrough(url));
  const auto start = Clock::now();
  std::vector<std::future<std::vector<Clock::duration>>> together;
  for (auto& connection : connections)
    together.push_back(std::async(std::launch::async, [&] { return pingTimes(connection); }));
  for (auto& times : together)
    EXPECT_EQ(times.get().size(), static_cast<std::size_t>(kRoundTrips));
  const auto all = Clock::now() - start;
  EXPECT_LT(all, kConnections * aloneTotal / 2);
}

}  // namespace
}  // namespace quorvia::testing
