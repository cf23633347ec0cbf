#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

namespace quorvia::testing {

// One of many non-blocking connections that a test feeds a request a piece at a time: how much
// of it has gone out, the first bytes of the reply, and whether the server has closed it.
struct FloodClient {
  int fd = -1;
  std::size_t sent = 0;
  std::string reply;  // its first bytes
  bool closed = false;
};

// Reads what has arrived on c; marks it closed at the end of the stream or an error.
inline void receiveArrived(FloodClient& c) {
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (c.reply.size() < 64)
        c.reply.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), 64));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR))
      c.closed = true;
    return;
  }
}

}  // namespace quorvia::testing
