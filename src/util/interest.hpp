#pragma once

#include "util/deadline.hpp"
#include "util/error.hpp"

namespace quorvia::util {

// The client of the request closed its connection: nobody waits for the work any more.
const Error& ErrClientGone();

// Whether the work a request asked for is still wanted: not once the request's deadline has
// passed, nor once its client has closed the connection. The connection is asked only when
// lost() is called (a peek at its socket), so a request that never waits in a queue pays
// nothing for it.
struct Interest {
  Deadline deadline = kNoDeadline;
  // The socket of the request's connection, which stays open while the request is handled;
  // -1: a client that cannot go away.
  int clientSocket = -1;

  // ErrDeadlineExceeded or ErrClientGone when the work is no longer wanted, else none. Safe
  // from any thread while the request is handled. The deadline is asked first: past it, the
  // connection may already have been answered and closed.
  Error lost() const;
};

}  // namespace quorvia::util
