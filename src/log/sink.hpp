#pragma once

#include <functional>
#include <string_view>

namespace quorvia::log {

// Receives one complete line, trailing newline included. The logger calls it under its own
// lock, so a sink needs no locking of its own.
using Sink = std::function<void(std::string_view line)>;

// Writes all of data to fd, normally with one write(2) call; interrupted and partial writes are
// continued. Write errors are dropped: a log has nowhere left to report them.
void writeAll(int fd, std::string_view data) noexcept;

// A sink that writes each line to fd with writeAll. The descriptor stays owned by the caller.
Sink fileDescriptorSink(int fd);

}  // namespace quorvia::log
