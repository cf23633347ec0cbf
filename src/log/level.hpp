#pragma once

#include <string_view>

namespace quorvia::log {

// Severity of a log entry, lowest first.
enum class Level { debug, info, warn, error, fatal };

// The lower-case name written as the "level" of a line.
constexpr std::string_view levelName(Level level) noexcept {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  return "unknown";
}

}  // namespace quorvia::log
