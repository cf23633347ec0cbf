#include "util/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::util {
namespace {

// Work runs on a pool thread; the awaiting coroutine resumes on its own I/O thread with the
// result, or with the exception the work threw.
TEST(WorkPool, RunsWorkAwayFromTheCallerAndResumesItThere) {
  WorkPool pool(2);
  boost::asio::io_context io;
  std::thread::id ioThread;
  std::thread::id workThread;
  std::thread::id resumedOn;
  int value = 0;
  std::string fault;
  std::size_t sizeSeen = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        value = co_await pool.run([&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        resumedOn = std::this_thread::get_id();
        // Owning captures must survive the trip (a named callable, as the pool asks).
        auto shared = std::make_shared<std::string>(1000, 'x');
        const auto sized = [shared] { return shared->size(); };
        sizeSeen = co_await pool.run(sized);
        try {
          co_await pool.run([]() -> int { throw std::runtime_error("broken"); });
        } catch (const std::runtime_error& e) {
          fault = e.what();
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumedOn, ioThread);
  EXPECT_EQ(fault, "broken");
  EXPECT_EQ(sizeSeen, 1000u);
}

// Several I/O threads, each with many coroutines awaiting the pool at once, as the server's
// threads do. Every result and fault comes back to the coroutine that asked, on its own thread,
// and an I/O context may end right after its last completion although the pool thread that
// posted it has not yet returned.
TEST(WorkPool, ServesManyIoThreadsAtOnce) {
  WorkPool pool(3);
  constexpr int kIoThreads = 4;
  constexpr int kCoroutines = 20;
  constexpr int kRounds = 5;
  std::atomic<int> wrong{0};
  std::atomic<int> completed{0};
  std::vector<std::thread> ioThreads;
  for (int t = 0; t < kIoThreads; ++t) {
    ioThreads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        boost::asio::io_context io;  // a fresh context per round, destroyed right after run()
        const auto self = std::this_thread::get_id();
        for (int c = 0; c < kCoroutines; ++c) {
          boost::asio::co_spawn(
              io,
              [&, c]() -> boost::asio::awaitable<void> {
                const int want = t * 1000 + c;
                const int got = co_await pool.run([want] { return want; });
                if (got != want || std::this_thread::get_id() != self)
                  ++wrong;
                try {
                  co_await pool.run([c]() -> int { throw std::runtime_error(std::to_string(c)); });
                  ++wrong;
                } catch (const std::runtime_error& e) {
                  if (e.what() != std::to_string(c))
                    ++wrong;
                }
                ++completed;
              },
              boost::asio::detached);
        }
        io.run();
      }
    });
  }
  for (auto& thread : ioThreads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(completed.load(), kIoThreads * kRounds * kCoroutines);
}

}  // namespace
}  // namespace quorvia::util
