#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace quorvia::testing {

// The resident set of process pid in KiB (VmRSS of /proc/<pid>/status); nullopt when it cannot
// be read.
std::optional<long> residentKiB(pid_t pid);

// The CPU time that process pid has used so far, user and system, all its threads (utime and
// stime of /proc/<pid>/stat, in steps of the kernel's clock tick, usually 10 ms); nullopt when
// it cannot be read.
std::optional<std::chrono::milliseconds> cpuTime(pid_t pid);

// The number of open descriptors of process pid (entries of /proc/<pid>/fd); nullopt when they
// cannot be listed.
std::optional<std::size_t> openDescriptors(pid_t pid);

}  // namespace quorvia::testing
