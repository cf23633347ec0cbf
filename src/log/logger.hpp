#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "log/buffered_output.hpp"
#include "log/field.hpp"
#include "log/level.hpp"
#include "log/sink.hpp"

namespace quorvia::log {

// How repeated entries are thinned out per second and per level and message (see Sampler).
struct Sampling {
  std::uint64_t first = 100;
  std::uint64_t thereafter = 100;
};

struct LoggerOptions {
  // When set, receives every line whole, under the logger's lock, its stack trace named on the
  // calling thread (for tests and tools); empty: lines go to output.
  Sink sink;
  // The buffered writer of the lines when there is no sink; null: standard error's
  // (standardError()). The stack trace of a line is named on its writer thread.
  BufferedOutput* output = nullptr;
  // Called by sync() under the logger's lock, after output has been flushed; empty means
  // nothing more to flush.
  std::function<void()> flush;
  // The time of entries and of the sampling ticks; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Entries below this level are dropped.
  Level minLevel = Level::info;
  // Empty writes every entry.
  std::optional<Sampling> sampling = Sampling{};
};

// The structured logger: one JSON object per line,
//   {"level":"info","ts":1718100000.123456,"caller":"api/main.cpp:42","msg":"...",<fields>}
// with the call's fields in the order given and, from level error up, a "stacktrace".
//
// Copies share one output, lock and set of sampling counters; every member function may be
// called from any thread, and each line reaches its output whole. Writing a line never waits
// for the stream: the calling thread formats it and captures the stack's raw frames, the
// output's writer thread names the frames and writes; a line that finds too much pending is
// dropped and counted (droppedLineCount()).
class Logger {
 public:
  using Options = LoggerOptions;
  using Fields = std::initializer_list<Field>;

  Logger();
  explicit Logger(Options options);

  void debug(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const noexcept;
  void info(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) const noexcept;
  void warn(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) const noexcept;
  void error(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const noexcept;
  // Writes the entry (never sampled away), flushes and ends the process with exit status 1.
  [[noreturn]] void fatal(
      std::string_view msg, Fields fields = {},
      std::source_location loc = std::source_location::current()) const noexcept;

  // The same as the named functions, for callers that choose the level at run time; fatal
  // through here also ends the process.
  void write(Level level, std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const noexcept;

  bool enabled(Level level) const noexcept;

  // Waits until every line written so far has reached the stream (or the sink).
  void sync() const noexcept;

 private:
  struct Core;
  void emit(Level level, std::string_view msg, Fields fields,
            const std::source_location& loc) const noexcept;

  std::shared_ptr<Core> core_;
};

// Structured (and plain) lines of standard error dropped since the start because its reader
// fell too far behind; published among the metrics.
std::uint64_t droppedLineCount();

}  // namespace quorvia::log
