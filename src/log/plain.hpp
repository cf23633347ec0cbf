#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvia::log {

// The local date and time in the form "2006/01/02 15:04:05", as it prefixes plain lines.
std::string localTimestamp();
std::string localTimestamp(std::chrono::system_clock::time_point time);

// Writes text to standard error as one line, prefixed with localTimestamp() and a space, through
// the buffered writer that the structured lines take (standardError()), so it keeps its place
// among them and never waits for the stream; a newline is added unless text already ends with
// one. Safe from any thread. A caller that ends the process next calls flushStandardStreams().
void writePlainLine(std::string_view text);

// For a programming error found at start-up (a malformed route pattern or metric name): writes
// text as a plain line, flushes both standard streams and aborts.
[[noreturn]] void abortWithPlainLine(std::string_view text);

}  // namespace quorvia::log
