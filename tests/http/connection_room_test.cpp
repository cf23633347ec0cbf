// Room for connections: the cap follows the limit of open files as it stands at each call, less
// the reserve, and failed accepts make at most a log line a second however often they fail.

#include "http/connection_room.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <string>
#include <thread>

#include "log/standard_streams.hpp"

namespace quorvia::http {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionRoom, CapIsTheCurrentLimitLessTheReserve) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1024)
    GTEST_SKIP() << "the hard limit of open files is " << saved.rlim_max;
  struct Case {
    rlim_t limit;
    std::size_t reserve;
    std::size_t cap;
  };
  // A limit that the reserve would all but take still leaves half of it to connections.
  for (const Case& c : {Case{1024, 164, 860}, Case{800, 64, 736}, Case{300, 200, 150}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", reserve " + std::to_string(c.reserve));
    rlimit lowered = saved;
    lowered.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(connectionCap(c.reserve), c.cap);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(ConnectionRoom, OutOfDescriptorsOrMemoryIsWhatMakesRoom) {
  namespace error = boost::asio::error;
  EXPECT_TRUE(outOfRoom(error::no_descriptors));
  EXPECT_TRUE(outOfRoom(make_error_code(boost::system::errc::too_many_files_open_in_system)));
  EXPECT_TRUE(outOfRoom(error::no_buffer_space));
  EXPECT_FALSE(outOfRoom(error::connection_aborted));
}

TEST(ConnectionRoom, FailedAcceptsAreLoggedAtMostOnceASecond) {
  const auto countLines = [](const std::string& text) {
    std::size_t lines = 0;
    for (auto at = text.find("Accept error"); at != std::string::npos;
         at = text.find("Accept error", at + 1))
      ++lines;
    return lines;
  };
  AcceptErrorLog log;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i)
    log.failed(boost::asio::error::no_descriptors, 5ms);
  log::flushStandardStreams();
  const std::string burst = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(countLines(burst), 1u) << burst;

  std::this_thread::sleep_for(1100ms);
  ::testing::internal::CaptureStderr();
  log.failed(boost::asio::error::no_descriptors, 10ms);
  log::flushStandardStreams();
  const std::string later = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(countLines(later), 1u) << later;
  // The line after a quiet second counts what the burst left unlogged.
  EXPECT_NE(later.find("retrying in 10ms (1000 failures since the last line)"), std::string::npos)
      << later;
}

}  // namespace
}  // namespace quorvia::http
