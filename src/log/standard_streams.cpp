#include "log/standard_streams.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/logger.hpp"

namespace quorvia::log {
namespace {

struct Streams {
  // The warn lines for the drops since the last report, one per log whose count grew. Runs on
  // the writer thread of err only.
  std::string dropReport() {
    std::string text;
    LoggerOptions options;
    options.sink = [&text](std::string_view line) { text += line; };
    options.sampling = std::nullopt;
    const Logger reporter(std::move(options));
    const auto tell = [&](std::string_view log, std::uint64_t total, std::uint64_t& reported) {
      if (total == reported)
        return;
      reporter.warn("log lines dropped",
                    {{"log", log}, {"count", total - reported}, {"total", total}});
      reported = total;
    };
    tell("structured", err.droppedLines(), reportedErr);
    tell("access", out.droppedLines(), reportedOut);
    return text;
  }

  BufferedOutput out{STDOUT_FILENO};
  std::uint64_t reportedOut = 0;
  std::uint64_t reportedErr = 0;
  // One shard: structured lines are few next to access lines, and readers follow events across
  // threads by their order ("shutting down server" before "server has been shutdown").
  BufferedOutput err{STDERR_FILENO, {.report = [this] { return dropReport(); }, .shards = 1}};
};

Streams& streams() {
  static Streams* const instance = [] {
    auto* created = new Streams;
    std::atexit(flushStandardStreams);
    return created;
  }();
  return *instance;
}

}  // namespace

BufferedOutput& standardOutput() {
  return streams().out;
}

BufferedOutput& standardError() {
  return streams().err;
}

void flushStandardStreams() {
  // Standard output first: its lines are older than a failure line that ends the process.
  streams().out.flush();
  streams().err.flush();
}

}  // namespace quorvia::log
