/*
 * Prefixes plain text with the local time and hands it to the buffered standard error writer,
 * which only queues it; the aborting variant therefore flushes before it ends the process.
 */
#include "log/plain.hpp"

#include <cstdlib>
#include <ctime>

#include "log/standard_streams.hpp"

namespace quorvia::log {

std::string localTimestamp() {
  return localTimestamp(std::chrono::system_clock::now());
}

std::string localTimestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr)
    return "0000/00/00 00:00:00";
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, length);
}

void writePlainLine(std::string_view text) {
  std::string line = localTimestamp();
  line += ' ';
  line += text;
  if (!text.ends_with('\n'))
    line += '\n';
  standardError().write(line);
}

void abortWithPlainLine(std::string_view text) {
  writePlainLine(text);
  // std::abort runs no atexit handlers, so a line still pending at this point would be lost.
  flushStandardStreams();
  std::abort();
}

}  // namespace quorvia::log
