#pragma once

#include <sys/types.h>

namespace quorvia::testing {

// The resident set of process pid now, from /proc; 0 when it cannot be read.
long residentKiB(pid_t pid);

// The highest resident set of process pid since it started or since resetPeakResident.
long peakResidentKiB(pid_t pid);

// Starts the peak of process pid afresh from its resident set now; false when the system does
// not let it (the peak then still counts from the start).
bool resetPeakResident(pid_t pid);

}  // namespace quorvia::testing
