#include "util/work_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace quorvia::util
