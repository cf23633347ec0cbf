#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <memory>

namespace quorvia::db {

// Most cancel requests under way at once; beyond, a statement past its deadline is not
// cancelled and its connection is closed instead.
inline constexpr int kMaxCancelsInFlight = 16;

// A cancel request for the statement that runs on a connection, sent from a thread of its own.
// PQcancel opens a new connection to the server and blocks until it is answered, which a server
// gone silent never does until TCP gives up, so neither an I/O thread nor the blocking pool (which
// opens connections) may make the call. The caller watches state() on its own terms and may walk
// away at any time: the thread holds only libpq's cancel handle and this object.
class CancelRequest {
 public:
  enum class State { pending, sent, failed };

  // Starts sending the request for conn's running statement. Failed at once when libpq has no
  // cancel handle, kMaxCancelsInFlight are under way or no thread can be started.
  static std::shared_ptr<CancelRequest> start(PGconn* conn);

  State state() const { return state_.load(std::memory_order_acquire); }

 private:
  std::atomic<State> state_{State::pending};
};

}  // namespace quorvia::db
