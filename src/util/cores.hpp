#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quorvia::util {

// The cores this process may run on: its CPU affinity (taskset, a container's cpuset), which
// can be fewer than the machine has; std::thread::hardware_concurrency counts the machine's.
inline unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0)
      return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quorvia::util
