#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/layer.hpp"
#include "util/deadline.hpp"

namespace quorvia::http::middleware {

// What one access log line tells about a request and its reply.
struct AccessLogEntry {
  std::string_view requestId;  // left out of the line when empty
  std::string_view method;
  std::string_view host;
  std::string_view requestURI;  // the request target as sent
  std::string_view protocol;    // "HTTP/1.1"
  std::string_view remoteAddr;
  unsigned status = 0;
  std::size_t bytes = 0;  // body bytes of the reply
  std::chrono::nanoseconds elapsed{0};
};

enum class Colour { none, ansi };

// The line without time prefix and newline:
//   [id] "GET http://host/v1/health HTTP/1.1" from 1.2.3.4 - 200 61B in 1.234ms
// With Colour::ansi the parts are coloured: the status by class (1xx blue, 2xx green, 3xx cyan,
// 4xx yellow, 5xx red), the elapsed time green below 0.5 s, yellow up to 5 s, red above.
std::string formatAccessLogLine(const AccessLogEntry& entry, Colour colour);
// The same line, appended to out.
void appendAccessLogLine(std::string& out, const AccessLogEntry& entry, Colour colour);

struct AccessLogOptions {
  // Receives each complete line, newline included; empty: standard output through its buffered
  // writer (log::standardOutput()), so the request's I/O thread never waits for the terminal or
  // pipe; lines that find too much pending there are dropped and counted.
  std::function<void(std::string_view line)> output = {};
  // The time of the line's prefix; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallClock = {};
  // The request target as the line shows it (scratch may hold the text it gives back, until
  // the next call on the thread); empty: as sent. Start-up passes the one that keeps secrets
  // out of the logs.
  std::function<std::string_view(std::string_view target, std::string& scratch)> loggableTarget =
      {};
  // Measures the elapsed time; empty: the steady clock.
  std::function<util::Clock::time_point()> clock = {};
  // Empty: colours exactly when standard output is a terminal.
  std::optional<Colour> colour = {};
};

// Once the rest of the chain has produced the reply, writes the request's line, prefixed with
// the local date and time ("2006/01/02 15:04:05 ").
Step AccessLog(AccessLogOptions options = {});

// Waits until every access log line handed over so far has reached standard output. Start-up
// calls it before the process ends.
void flushAccessLog();

// Access log lines dropped since the start because standard output's reader fell too far
// behind; published among the metrics.
std::uint64_t droppedAccessLogLines();

}  // namespace quorvia::http::middleware
