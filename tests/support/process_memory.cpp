/*
 * Looks up the current and peak memory of a process in its /proc status file and restarts the peak
 * through clear_refs.
 */
#include "support/process_memory.hpp"

#include <fstream>
#include <string>
#include <string_view>

namespace quorvia::testing {
namespace {

long statusKiB(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  }
  // Zero also comes back for a zombie, whose status file still exists but has no Vm lines.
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
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace quorvia::testing
