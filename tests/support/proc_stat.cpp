/*
 * Reads memory, CPU and descriptor figures of a process from /proc. The memory figures share one
 * line search that yields 0 when nothing matches, while CPU time uses an empty optional for
 * failure, so 0 there is a real reading.
 */
#include "support/proc_stat.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvia::testing {

namespace {

long statusKiB(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon check demands the whole key. From "VmRSS:   1234 kB" stol skips the blanks and
    // stops before the unit, giving 1234.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

}  // namespace

long residentKiB(pid_t pid) {
  return statusKiB(pid, "VmRSS");
}

long peakResidentKiB(pid_t pid) {
  return statusKiB(pid, "VmHWM");
}

bool resetPeakResident(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  // The byte sits in the stream's buffer until now, so a refusal by the kernel shows in the stream
  // state only after the flush.
  clear.flush();
  return static_cast<bool>(clear);
}

std::optional<std::chrono::milliseconds> cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return std::nullopt;
  // The command name, field 2, is in parentheses and may hold spaces: count from its end.
  const auto nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos)
    return std::nullopt;
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string field;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i)
    fields >> field;
  long long utime = 0;
  long long stime = 0;
  if (!(fields >> utime >> stime))
    return std::nullopt;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0)
    return std::nullopt;
  // Multiplying before dividing keeps the fraction of a second: 7 ticks at 100 per second give 70
  // ms, where dividing first would give 0.
  return std::chrono::milliseconds((utime + stime) * 1000 / ticksPerSecond);
}

std::optional<std::size_t> openDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec)
    return std::nullopt;
  std::size_t count = 0;
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries);
       it.increment(ec)) {
    if (ec)
      return std::nullopt;
    ++count;
  }
  return count;
}

}  // namespace quorvia::testing
