#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace quorvia::testing {

// Figures of a running process, read from /proc.

// The resident set of process pid now, in KiB (VmRSS); 0 when it cannot be read.
long residentKiB(pid_t pid);

// The highest resident set of process pid since it started or since resetPeakResident (VmHWM).
long peakResidentKiB(pid_t pid);

// Starts the peak of process pid afresh from its resident set now; false when the system does
// not let it (the peak then still counts from the start).
bool resetPeakResident(pid_t pid);

// The CPU time that process pid has used so far, user and system, all its threads (utime and
// stime of /proc/<pid>/stat, in steps of the kernel's clock tick, usually 10 ms); nullopt when
// it cannot be read.
std::optional<std::chrono::milliseconds> cpuTime(pid_t pid);

// The number of open descriptors of process pid (entries of /proc/<pid>/fd); nullopt when they
// cannot be listed.
std::optional<std::size_t> openDescriptors(pid_t pid);

}  // namespace quorvia::testing
