#include "util/work_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace quorvia::util {

void WorkPool::lowerThisThreadsPriority() {
  thread_local bool lowered = false;
  if (lowered)
    return;
  lowered = true;
  // On Linux the nice value belongs to the thread named by its id, not to the whole process.
  static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10));
}

}  // namespace quorvia::util
