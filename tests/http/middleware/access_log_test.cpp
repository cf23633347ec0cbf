// The access log line and the layer that writes it.

#include "http/middleware/access_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "http/middleware/buffered_output.hpp"
#include "log/plain.hpp"
#include "support/handler_call.hpp"

namespace quorvia::http::middleware {
namespace {

using namespace std::chrono_literals;
using testing::callHandler;
using testing::makeRequest;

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
  EXPECT_EQ(formatAccessLogLine(entry(200, 1234567ns), Colour::none),
            R"([host/abcdefghij-000007] "GET http://api.example:8080/v1/posts/5?x=1 HTTP/1.1" )"
            "from 203.0.113.9 - 200 61B in 1.234567ms");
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
  r.message.version(10);
  r.requestId = "id-1";
  callHandler(layer, r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], log::localTimestamp(wallTime) +
                          R"( [id-1] "POST http://api.example/v1/posts?draft=1 HTTP/1.0" from )"
                          "203.0.113.9 - 201 3B in 1.5ms\n");
}

TEST(BufferedOutput, WritesEverythingHandedOverInOrderAndFlushWaitsForIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string expected;
  {
    BufferedOutput output(fds[1]);
    for (int i = 0; i < 1000; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      output.write(line);
      expected += line;
    }
    output.flush();
    EXPECT_EQ(output.dropped(), 0u);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, expected);
}

// Lines handed over by several threads at once, with flushes among them, all arrive whole and
// in each thread's order.
TEST(BufferedOutput, LinesOfManyThreadsArriveWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&got, fd = fds[0]] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 6;
  constexpr int kLines = 500;
  {
    BufferedOutput output(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&output, t] {
        for (int i = 0; i < kLines; ++i) {
          output.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                       std::string(static_cast<std::size_t>(i % 50), 'x') + "\n");
          if (i % 100 == 99)
            output.flush();
        }
      });
    }
    for (auto& writer : writers)
      writer.join();
    EXPECT_EQ(output.dropped(), 0u);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  for (std::size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    int t = -1;
    int i = -1;
    const std::string line = got.substr(start, end - start);
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d ", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << line;
    EXPECT_EQ(line.size() - line.rfind(' ') - 1, static_cast<std::size_t>(i % 50)) << line;
  }
  EXPECT_EQ(start, got.size()) << "the output ends inside a line";
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST(BufferedOutput, DropsInsteadOfWaitingWhenTheReaderIsStuck) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Nobody reads the pipe: once its buffer is full the writer thread blocks, and callers
    // still return at once.
    BufferedOutput output(fds[1], 1024);
    const std::string line(100, 'x');
    for (int i = 0; i < 5000; ++i)
      output.write(line);
    EXPECT_GT(output.dropped(), 0u);
    // Unblock the writer so that the destructor can finish.
    std::thread drain([fd = fds[0]] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    output.flush();
    ::close(fds[1]);
    drain.join();
  }
  ::close(fds[0]);
}

}  // namespace
}  // namespace quorvia::http::middleware
