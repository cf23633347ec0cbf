// The Timeout layer: the deadline the handler sees, and the 504 for a late handler that wrote
// nothing.

#include "http/middleware/timeout.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/handler_call.hpp"

namespace quorvia::http::middleware {
namespace {

using namespace std::chrono_literals;

TEST(Timeout, LateHandlerThatWroteNothingGets504) {
  struct Case {
    std::string name;
    // How far the handler moves the fake clock; nothing really waits.
    std::chrono::seconds takes;
    std::optional<unsigned> writes;  // status the handler writes, if any
    unsigned status;
    // Tells a 200 that the handler wrote from the default status of an untouched reply, which is
    // also 200.
    bool headerWritten;
  };
  // The deadline itself counts as late: a handler that ends at exactly 60s gets 504.
  const std::vector<Case> cases = {
      {"quick, nothing written", 1s, std::nullopt, 200, false},
      {"quick, 201", 1s, 201, 201, true},
      {"late, nothing written", 61s, std::nullopt, 504, true},
      {"exactly at the deadline", 60s, std::nullopt, 504, true},
      {"late, but began a reply", 61s, 200, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = util::Clock::time_point(1000s);
    // Shared by reference between the handler and the layer's clock, so the layer sees the time
    // the handler took.
    auto now = start;
    util::Deadline seen{};
    const Handler handler = [&](Request& r, Response& w) -> boost::asio::awaitable<void> {
      seen = r.context.deadline();
      // Moves the clock before writing, so the 61s case begins its reply after the deadline and
      // still keeps its 200.
      now += c.takes;
      if (c.writes)
        w.writeHeader(*c.writes);
      co_return;
    };
    auto r = testing::makeRequest("GET", "/");
    const Response w = testing::callHandler(Timeout(60s, [&] { return now; })(handler), r);
    // Counted from start, because now has already moved on by c.takes.
    EXPECT_EQ(seen, start + 60s);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headerWritten(), c.headerWritten);
    EXPECT_EQ(w.message().body(), "");
  }
}

TEST(Timeout, KeepsAnEarlierDeadline) {
  const auto now = util::Clock::time_point(1000s);
  util::Deadline seen{};
  const Handler handler = [&](Request& r, Response&) -> boost::asio::awaitable<void> {
    seen = r.context.deadline();
    co_return;
  };
  auto r = testing::makeRequest("GET", "/");
  // Must be set before the call: the layer would allow until 1060s, and the 1005s already there
  // has to win.
  r.context.setDeadline(now + 5s);
  testing::callHandler(Timeout(60s, [&] { return now; })(handler), r);
  EXPECT_EQ(seen, now + 5s);
}

}  // namespace
}  // namespace quorvia::http::middleware
