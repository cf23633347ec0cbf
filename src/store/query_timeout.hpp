#pragma once

#include <algorithm>
#include <chrono>

#include "util/deadline.hpp"

namespace quorvia::store {

// Unless an operation says otherwise, each statement runs under the caller's deadline or this
// long from its start, whichever comes first.
inline constexpr std::chrono::seconds QueryTimeout{5};

// The deadline of one statement run now for a caller whose own deadline is deadline.
inline util::Deadline statementDeadline(util::Deadline deadline) {
  return std::min(deadline, util::Clock::now() + QueryTimeout);
}

}  // namespace quorvia::store
