// The buffered writer of both logs: whole lines, each thread's order, drops counted.

#include "log/buffered_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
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
// in each thread's order; so do lines whose end the writer thread appends, in their place.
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
  std::atomic<int> completedOnCaller{0};
  {
    BufferedOutput output(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&output, &completedOnCaller, t] {
        const auto caller = std::this_thread::get_id();
        for (int i = 0; i < kLines; ++i) {
          const std::string head =
              "thread " + std::to_string(t) + " line " + std::to_string(i) + " ";
          const auto tail = static_cast<std::size_t>(i % 50);
          if (i % 3 == 0) {
            output.write(head, [&completedOnCaller, caller, tail](std::string& out) {
              if (std::this_thread::get_id() == caller)
                ++completedOnCaller;
              out.append(tail, 'x');
              out += '\n';
            });
          } else {
            output.write(head + std::string(tail, 'x') + "\n");
          }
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
  EXPECT_EQ(completedOnCaller.load(), 0) << "line ends appended on the caller's thread";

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

// With one shard, lines keep the order they were handed over in across threads: here each
// thread takes the next number and hands its line over under one lock.
TEST(BufferedOutput, OneShardKeepsTheOrderAcrossThreads) {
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
    BufferedOutput output(fds[1], {.shards = 1});
    std::mutex order;
    int next = 0;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < kLines; ++i) {
          std::lock_guard lock(order);
          const std::string head = std::to_string(next++);
          if (i % 3 == 0)
            output.write(head, [](std::string& out) { out += '\n'; });
          else
            output.write(head + "\n");
        }
      });
    }
    for (auto& writer : writers)
      writer.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::string want;
  for (int n = 0; n < kThreads * kLines; ++n)
    want += std::to_string(n) + "\n";
  EXPECT_EQ(got, want);
}

// Nobody reads the pipe: once its buffer is full the writer thread blocks, callers still return
// at once, and every line is either written or counted as dropped.
TEST(BufferedOutput, DropsAndCountsInsteadOfWaitingWhenTheReaderIsStuck) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kPlainLines = 5000;
  constexpr int kCompletedLines = 100;
  std::string got;
  {
    BufferedOutput output(fds[1], {.maxPending = 1024});
    const std::string line(99, 'x');
    for (int i = 0; i < kPlainLines; ++i)
      output.write(line + "\n");
    for (int i = 0; i < kCompletedLines; ++i)
      output.write("y", [](std::string& out) { out += "z\n"; });
    EXPECT_GT(output.droppedLines(), 0u);
    std::thread drain([&got, fd = fds[0]] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    });
    output.flush();
    ::close(fds[1]);
    drain.join();
    const auto written = static_cast<std::uint64_t>(std::count(got.begin(), got.end(), '\n'));
    EXPECT_EQ(written + output.droppedLines(), std::uint64_t{kPlainLines + kCompletedLines});
  }
  ::close(fds[0]);
  EXPECT_TRUE(got.ends_with('\n'));
}

// The report comes on the writer thread at most once per period, also while no text comes in,
// and is written even when the limit keeps other text out.
TEST(BufferedOutput, ReportsAtMostOncePerPeriodAlsoWhenIdleAndPastTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr auto kEvery = 50ms;
  std::mutex mutex;
  std::condition_variable called;
  std::vector<std::chrono::steady_clock::time_point> calls;
  std::string got;
  std::thread drain;
  {
    BufferedOutput output(fds[1], {.maxPending = 1024,
                                   .report =
                                       [&] {
                                         std::lock_guard lock(mutex);
                                         calls.push_back(std::chrono::steady_clock::now());
                                         called.notify_all();
                                         return "report " + std::to_string(calls.size()) + "\n";
                                       },
                                   .reportEvery = kEvery});
    // Past the limit while the reader is stuck.
    for (int i = 0; i < 200; ++i)
      output.write(std::string(99, 'x') + "\n");
    EXPECT_GT(output.droppedLines(), 0u);
    drain = std::thread([&got, fd = fds[0]] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    });
    output.flush();
    // Three more with nothing written.
    std::unique_lock lock(mutex);
    const std::size_t seen = calls.size();
    EXPECT_TRUE(called.wait_for(lock, 10s, [&] { return calls.size() >= seen + 3; }));
  }
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  for (std::size_t i = 1; i < calls.size(); ++i)
    EXPECT_GE(calls[i] - calls[i - 1], kEvery) << "report " << i + 1;
  // Each report went out with the batch it came with, whole.
  for (std::size_t i = 1; i <= calls.size(); ++i)
    EXPECT_NE(got.find("report " + std::to_string(i) + "\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace quorvia::log
