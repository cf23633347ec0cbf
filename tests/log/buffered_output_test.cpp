// The buffered writer of both logs: whole lines, each thread's order, drops counted.

#include "log/buffered_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::log {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(output.droppedLines(), 0u);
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
    EXPECT_EQ(output.droppedLines(), 0u);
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
    BufferedOutput output(fds[1], {.maxPending = 1024});
    const std::string line(100, 'x');
    for (int i = 0; i < 5000; ++i)
      output.write(line);
    EXPECT_GT(output.droppedLines(), 0u);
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
}  // namespace quorvia::log
