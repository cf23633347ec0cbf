/*
 * Writes log lines straight to a file descriptor; the sink captures only its number, so the
 * descriptor must stay open while the sink is used.
 */
#include "log/sink.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorvia::log {

void writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

Sink fileDescriptorSink(int fd) {
  return [fd](std::string_view line) { writeAll(fd, line); };
}

}  // namespace quorvia::log
