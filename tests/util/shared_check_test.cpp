// One check shared by callers on several I/O threads: one run for those that come together, its
// answer reused for the period and not after, and a failed run thrown to each of its callers.

#include "util/shared_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvia::util {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to.
struct FakeClock {
  std::atomic<std::int64_t> ns{0};
  Clock::time_point now() const { return Clock::time_point(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds by) { ns += by.count(); }
};

// I/O threads, each running an io_context of its own, as the server's do.
class IoThreads {
 public:
  explicit IoThreads(int count) {
    for (int i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>());
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& context : contexts_)
      threads_.emplace_back([&context] { context->run(); });
  }
  ~IoThreads() {
    guards_.clear();
    for (auto& thread : threads_)
      thread.join();
  }
  boost::asio::io_context& operator[](std::size_t i) { return *contexts_[i % contexts_.size()]; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

class SharedCheckTest : public ::testing::Test {
 protected:
  SharedCheckTest()
      : check(std::make_shared<SharedCheck<int>>(1s, [this] { return clock.now(); })) {}

  // A run that counts itself and takes a little while, so that callers meet in it.
  SharedCheck<int>::Check counting() {
    return [this]() -> boost::asio::awaitable<int> {
      const int run = ++runs;
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 20ms);
      co_await wait.async_wait(boost::asio::use_awaitable);
      co_return run;
    };
  }

  // The answers of callers callers at once, spread over the I/O threads.
  std::vector<int> askTogether(int callers) {
    std::vector<std::future<int>> answers;
    for (int i = 0; i < callers; ++i) {
      answers.push_back(boost::asio::co_spawn(
          io[static_cast<std::size_t>(i)],
          [this]() -> boost::asio::awaitable<int> {
            SharedCheck<int>::Check run = counting();
            const int answer = co_await check->get(std::move(run));
            co_return answer;
          },
          boost::asio::use_future));
    }
    std::vector<int> values;
    for (auto& answer : answers)
      values.push_back(answer.get());
    return values;
  }

  FakeClock clock;
  std::atomic<int> runs{0};
  std::shared_ptr<SharedCheck<int>> check;
  IoThreads io{4};
};

TEST_F(SharedCheckTest, CallersThatComeTogetherShareOneRunAndReuseItsAnswerForThePeriod) {
  EXPECT_EQ(askTogether(64), std::vector<int>(64, 1));
  clock.advance(999ms);
  EXPECT_EQ(askTogether(8), std::vector<int>(8, 1)) << "reused within the period";
  clock.advance(1ms);
  EXPECT_EQ(askTogether(8), std::vector<int>(8, 2)) << "a new run once it has passed";
  EXPECT_EQ(runs, 2);
}

TEST_F(SharedCheckTest, ARunThatThrowsThrowsInEachCallerAndIsNotReused) {
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(boost::asio::co_spawn(
        io[static_cast<std::size_t>(i)],
        [this]() -> boost::asio::awaitable<int> {
          SharedCheck<int>::Check failing = [this]() -> boost::asio::awaitable<int> {
            ++runs;
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 20ms);
            co_await wait.async_wait(boost::asio::use_awaitable);
            throw std::runtime_error("check failed");
          };
          const int answer = co_await check->get(std::move(failing));
          co_return answer;
        },
        boost::asio::use_future));
  }
  for (auto& answer : answers)
    EXPECT_THROW(answer.get(), std::runtime_error);
  const int failedRuns = runs;
  EXPECT_GE(failedRuns, 1);
  EXPECT_EQ(askTogether(4), std::vector<int>(4, failedRuns + 1)) << "the next callers run again";
}

}  // namespace
}  // namespace quorvia::util
