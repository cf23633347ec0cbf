// The access log line and the layer that writes it.

#include "http/middleware/access_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log/plain.hpp"
#include "support/handler_call.hpp"

namespace quorvia::http::middleware {
namespace {

using namespace std::chrono_literals;
using testing::callHandler;
using testing::makeRequest;

// Compares formatted lines with exact text, first from a fixed record and then from a request sent
// through the layer. This helper varies just the status and the elapsed time, so a differing line
// points to one of those two. For the layer test the output, the wall clock and the duration clock
// are lambdas over local variables, which makes the written line fully predictable.
AccessLogEntry entry(unsigned status, std::chrono::nanoseconds elapsed) {
  return {.requestId = "host/abcdefghij-000007",
          .method = "GET",
          .host = "api.example:8080",
          .requestURI = "/v1/posts/5?x=1",
          .protocol = "HTTP/1.1",
          .remoteAddr = "203.0.113.9",
          .status = status,
          .bytes = 61,
          .elapsed = elapsed};
}

TEST(AccessLogLine, PlainForm) {
  // 1234567 ns is 1.234567 ms, so the fraction is kept to the nanosecond.
  EXPECT_EQ(formatAccessLogLine(entry(200, 1234567ns), Colour::none),
            R"([host/abcdefghij-000007] "GET http://api.example:8080/v1/posts/5?x=1 HTTP/1.1" )"
            "from 203.0.113.9 - 200 61B in 1.234567ms");
  // An empty ID drops the brackets together with the space after them, and whole seconds print
  // without a fraction.
  AccessLogEntry noId = entry(404, 2s);
  noId.requestId = "";
  noId.bytes = 0;
  EXPECT_EQ(formatAccessLogLine(noId, Colour::none),
            R"("GET http://api.example:8080/v1/posts/5?x=1 HTTP/1.1" from 203.0.113.9 - )"
            "404 0B in 2s");
}

TEST(AccessLogLine, ColoursStatusByClassAndTimeBySpeed) {
  struct Case {
    unsigned status;
    std::chrono::nanoseconds elapsed;
    std::string statusPart;
    std::string elapsedPart;
  };
  // There is one status for each class from 1xx to 5xx. The times sit on the limits: 499ms is
  // still green, 500ms and exactly 5s are yellow, and 5001ms is red. A minute prints as "1m0s".
  const std::vector<Case> cases = {
      {101, 499ms, "\x1b[34;1m101\x1b[0m", "\x1b[32m499ms\x1b[0m"},
      {204, 500ms, "\x1b[32;1m204\x1b[0m", "\x1b[33m500ms\x1b[0m"},
      {304, 5s, "\x1b[36;1m304\x1b[0m", "\x1b[33m5s\x1b[0m"},
      {429, 5001ms, "\x1b[33;1m429\x1b[0m", "\x1b[31m5.001s\x1b[0m"},
      {503, 1min, "\x1b[31;1m503\x1b[0m", "\x1b[31m1m0s\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string line = formatAccessLogLine(entry(c.status, c.elapsed), Colour::ansi);
    // Searching with the " - " in front checks that the colour code starts right after the
    // separator; the check below makes the reset code the end of the line.
    EXPECT_NE(line.find(" - " + c.statusPart), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" in " + c.elapsedPart)) << line;
    EXPECT_NE(line.find("[host/abcdefghij-000007]"), std::string::npos);
  }
}

TEST(AccessLogLayer, WritesOneLineAfterTheReplyWithTheTimePrefix) {
  std::vector<std::string> lines;
  const auto wallTime = std::chrono::system_clock::time_point(1718100000s);
  auto now = util::Clock::time_point(100s);
  const Handler handler = [&](Request&, Response& w) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(lines.empty()) << "written only after the reply";
    // This is the sole movement of the clock, so the layer has to read it both before and after
    // the handler to arrive at 1.5ms.
    now += 1500us;
    w.writeHeader(201);
    w.write("abc");
    co_return;
  };
  const Handler layer =
      AccessLog({.output = [&](std::string_view line) { lines.emplace_back(line); },
                 .wallClock = [&] { return wallTime; },
                 .clock = [&] { return now; },
                 .colour = Colour::none})(handler);
  auto r = makeRequest("POST", "/v1/posts?draft=1", {{"Host", "api.example"}}, "203.0.113.9");
  // Beast codes the version as major times ten plus minor, so 10 is logged as HTTP/1.0.
  r.message.version(10);
  r.requestId = "id-1";
  callHandler(layer, r);
  ASSERT_EQ(lines.size(), 1u);
  // The timestamp is computed from the same fixed wall time instead of being spelled out. The
  // layer adds the newline; formatAccessLogLine() returns the line without one.
  EXPECT_EQ(lines[0], log::localTimestamp(wallTime) +
                          R"( [id-1] "POST http://api.example/v1/posts?draft=1 HTTP/1.0" from )"
                          "203.0.113.9 - 201 3B in 1.5ms\n");
}

}  // namespace
}  // namespace quorvia::http::middleware
