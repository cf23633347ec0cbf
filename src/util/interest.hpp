#pragma once

#include <atomic>
#include <memory>

#include "util/deadline.hpp"
#include "util/error.hpp"

namespace quorvia::util {

// The client of the request closed its connection: nobody waits for the work any more.
const Error& ErrClientGone();

// Whether the work a request asked for is still wanted: not once the request's deadline has
// passed, nor once its client has closed the connection, which the connection marks in
// clientGone (shared, as queued work may outlive the request's own view of it).
struct Interest {
  Deadline deadline = kNoDeadline;
  std::shared_ptr<const std::atomic<bool>> clientGone;  // null: a client that cannot go away

  // ErrDeadlineExceeded or ErrClientGone when the work is no longer wanted, else none.
  Error lost() const {
    if (clientGone && clientGone->load(std::memory_order_relaxed))
      return ErrClientGone();
    if (deadline != kNoDeadline && Clock::now() >= deadline)
      return ErrDeadlineExceeded();
    return {};
  }
};

}  // namespace quorvia::util
