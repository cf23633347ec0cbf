/*
 * Supplies the shared deadline error and converts deadlines into poll() timeouts.
 */
#include "util/deadline.hpp"

#include <algorithm>
#include <climits>

namespace quorvia::util {

const Error& ErrDeadlineExceeded() {
  static const Error error = Error::New("context deadline exceeded");
  return error;
}

int pollTimeoutMs(Deadline deadline) {
  if (deadline == kNoDeadline)
    return -1;
  // Rounded up, so 0.3 ms left waits 1 ms instead of returning immediately.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace quorvia::util
