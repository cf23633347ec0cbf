#pragma once

#include <chrono>

#include "util/error.hpp"

namespace quorvia::util {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A point so far ahead that it never passes: work that belongs to no request.
inline constexpr Deadline kNoDeadline = Deadline::max();

// The error of any wait that ran past its deadline.
const Error& ErrDeadlineExceeded();

// Milliseconds left until deadline, at least 0, capped to what poll() takes (-1 for none).
int pollTimeoutMs(Deadline deadline);

}  // namespace quorvia::util
