/*
 * Sets how many connections fit under the descriptor limit, tells accept errors caused by
 * exhaustion from others, and thins out the log of failed accepts.
 */
#include "http/connection_room.hpp"

#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <string>

#include "log/plain.hpp"

namespace quorvia::http {

std::size_t connectionCap(std::size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return SIZE_MAX;
  // With a reserve of 100, a limit of 1000 gives 900 and a limit of 150 gives 75. The subtraction
  // happens only above twice the reserve, so it can't wrap.
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  // A limit below the reserve still leaves half of it to connections.
  return descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
}

bool outOfRoom(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

void AcceptErrorLog::failed(const boost::system::error_code& ec,
                            std::chrono::milliseconds retryIn) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    ++unlogged_;
    const auto now = util::Clock::now();
    if (now < nextLine_)
      return;
    nextLine_ = now + std::chrono::seconds(1);
    // Taken and reset under the lock; the line is written after its release, so slow output holds
    // up no other caller.
    count = unlogged_;
    unlogged_ = 0;
  }
  std::string line = "http: Accept error: " + ec.message() + "; retrying in " +
                     std::to_string(retryIn.count()) + "ms";
  if (count > 1)
    line += " (" + std::to_string(count) + " failures since the last line)";
  log::writePlainLine(line);
}

}  // namespace quorvia::http
