#include "log/logger.hpp"

#include <array>
#include <boost/stacktrace.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "log/caller.hpp"
#include "log/sampler.hpp"
#include "log/standard_streams.hpp"
#include "util/json_string.hpp"

namespace quorvia::log {
namespace {

// Frames of a trace kept at most; deeper ones add nothing to finding the call site.
constexpr std::size_t kMaxStackFrames = 64;

void appendInteger(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Seconds since the Unix epoch with six decimals.
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using std::chrono::microseconds;
  const std::int64_t micros =
      std::chrono::duration_cast<microseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    seconds -= 1;
    fraction += 1'000'000;
  }
  appendInteger(out, seconds);
  char digits[7] = "000000";
  for (int i = 5; i >= 0; --i, fraction /= 10)
    digits[i] = static_cast<char>('0' + fraction % 10);
  out += '.';
  out += digits;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The raw frames of a stack: capturing them costs a few microseconds, naming them (symbol
// lookups and demangling) far more, so the calling thread only captures.
struct StackFrames {
  // One more than kept: the capture ends the list with a null entry.
  std::array<boost::stacktrace::frame::native_frame_ptr_t, kMaxStackFrames + 1> raw{};
  std::size_t bytes = 0;
};

// The frames of the thread that calls it, leaving out the logger's own.
[[gnu::noinline]] StackFrames captureStack() noexcept {
  StackFrames frames;
  // Skips this function, emit() and the public member function that called emit().
  const std::size_t entries =
      boost::stacktrace::safe_dump_to(3, frames.raw.data(), sizeof frames.raw);
  frames.bytes = entries * sizeof(frames.raw[0]);
  return frames;
}

// Appends the named frames as the "stacktrace" value and ends the line.
void appendStackAndEnd(std::string& out, const StackFrames& frames) noexcept {
  try {
    std::string text = boost::stacktrace::to_string(
        boost::stacktrace::stacktrace::from_dump(frames.raw.data(), frames.bytes));
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    util::appendJsonString(out, text);
  } catch (...) {
    out += "\"\"";  // no memory to name them: the line stays whole
  }
  out += "}\n";
}

}  // namespace

struct Logger::Core {
  explicit Core(Options opts)
      : options(std::move(opts)),
        sampler(options.sampling ? std::make_unique<Sampler>(options.sampling->first,
                                                             options.sampling->thereafter)
                                 : nullptr) {
    if (!options.sink && options.output == nullptr)
      options.output = &standardError();
    if (!options.clock)
      options.clock = [] { return std::chrono::system_clock::now(); };
  }

  Options options;
  std::unique_ptr<Sampler> sampler;
  std::mutex mutex;
};

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

bool Logger::enabled(Level level) const noexcept {
  return level >= core_->options.minLevel;
}

[[gnu::noinline]] void Logger::debug(std::string_view msg, Fields fields,
                                     std::source_location loc) const noexcept {
  emit(Level::debug, msg, fields, loc);
}

[[gnu::noinline]] void Logger::info(std::string_view msg, Fields fields,
                                    std::source_location loc) const noexcept {
  emit(Level::info, msg, fields, loc);
}

[[gnu::noinline]] void Logger::warn(std::string_view msg, Fields fields,
                                    std::source_location loc) const noexcept {
  emit(Level::warn, msg, fields, loc);
}

[[gnu::noinline]] void Logger::error(std::string_view msg, Fields fields,
                                     std::source_location loc) const noexcept {
  emit(Level::error, msg, fields, loc);
}

[[gnu::noinline]] void Logger::fatal(std::string_view msg, Fields fields,
                                     std::source_location loc) const noexcept {
  emit(Level::fatal, msg, fields, loc);
  // emit() ends the process for fatal entries; this only satisfies [[noreturn]].
  std::_Exit(1);
}

[[gnu::noinline]] void Logger::write(Level level, std::string_view msg, Fields fields,
                                     std::source_location loc) const noexcept {
  emit(level, msg, fields, loc);
}

void Logger::sync() const noexcept {
  if (core_->options.output != nullptr) {
    try {
      core_->options.output->flush();
    } catch (...) {
      // Only a broken lock can make it fail; nothing better to do then.
    }
  }
  std::lock_guard lock(core_->mutex);
  if (core_->options.flush) {
    try {
      core_->options.flush();
    } catch (...) {
      // A failing flush must not take the caller down with it.
    }
  }
}

[[gnu::noinline]] void Logger::emit(Level level, std::string_view msg, Fields fields,
                                    const std::source_location& loc) const noexcept {
  Core& core = *core_;
  try {
    if (!enabled(level))
      return;
    const auto now = core.options.clock();
    if (core.sampler && !core.sampler->admit(level, msg, unixSeconds(now)))
      return;

    std::string line;
    line.reserve(256);
    line += "{\"level\":\"";
    line += levelName(level);
    line += "\",\"ts\":";
    appendTimestamp(line, now);
    line += ",\"caller\":";
    std::string caller(callerFile(loc.file_name()));
    caller += ':';
    appendInteger(caller, loc.line());
    util::appendJsonString(line, caller);
    line += ",\"msg\":";
    util::appendJsonString(line, msg);
    for (const Field& field : fields)
      field.appendTo(line);
    std::optional<StackFrames> frames;
    if (level >= Level::error) {
      line += ",\"stacktrace\":";
      frames = captureStack();
    } else {
      line += "}\n";
    }
    if (core.options.sink) {
      if (frames)
        appendStackAndEnd(line, *frames);
      std::lock_guard lock(core.mutex);
      core.options.sink(line);
    } else if (frames) {
      core.options.output->write(
          line, [frames = *frames](std::string& out) { appendStackAndEnd(out, frames); });
    } else {
      core.options.output->write(line);
    }
  } catch (...) {
    // Out of memory or a failing sink: the entry is lost, the caller goes on.
  }
  if (level == Level::fatal) {
    // Whatever the process wrote before reaches its stream ahead of the end.
    flushStandardStreams();
    sync();
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

std::uint64_t droppedLineCount() {
  return standardError().droppedLines();
}

}  // namespace quorvia::log
