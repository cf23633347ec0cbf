#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "util/deadline.hpp"

namespace quorvia::http {

// The most connections that the server keeps open: the process's limit of open descriptors
// (RLIMIT_NOFILE, read afresh at each call, so that a limit lowered while the server runs
// counts at once) less reserve, the descriptors that the rest of the process needs. Past it, a
// new connection takes the place of an idle one.
std::size_t connectionCap(std::size_t reserve);

// Whether a failed accept means that the process or the system is out of descriptors or
// memory: an idle connection then gives way before the next try.
bool outOfRoom(const boost::system::error_code& ec);

// The log of failed accepts, at most a line a second for the whole server however often they
// fail, with the number of failures since the last line.
class AcceptErrorLog {
 public:
  void failed(const boost::system::error_code& ec, std::chrono::milliseconds retryIn);

 private:
  std::mutex mutex_;
  util::Clock::time_point nextLine_{};  // guarded by mutex_
  std::uint64_t unlogged_ = 0;          // guarded by mutex_: failures since the last line
};

}  // namespace quorvia::http
