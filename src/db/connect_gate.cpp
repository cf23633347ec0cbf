/*
 * Decides under one mutex, from the last failure, the attempts running and the latest start,
 * whether a caller may dial.
 */
#include "db/connect_gate.hpp"

namespace quorvia::db {

const util::Error& ErrDatabaseUnreachable() {
  static const util::Error error = util::Error::New("database unreachable");
  return error;
}

util::Error ConnectGate::enter(util::Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // After a failure, a caller 40 ms behind the last start is refused: 40 is under 100.
  if (lastFailure_ &&
      (inFlight_ >= kAttemptsWhileUnreachable || now - lastStart_ < kAttemptSpacing))
    return lastFailure_;
  ++inFlight_;
  lastStart_ = now;
  return {};
}

void ConnectGate::succeeded() {
  const std::lock_guard lock(mutex_);
  --inFlight_;
  // One success reopens the gate, even while other attempts are still running.
  lastFailure_ = {};
}

util::Error ConnectGate::failed(const util::Error& error) {
  // The cause's own text first: it is what an operator needs to read.
  util::Error marked = util::Error::wrap(error.text(), ErrDatabaseUnreachable());
  const std::lock_guard lock(mutex_);
  --inFlight_;
  lastFailure_ = marked;
  return marked;
}

}  // namespace quorvia::db
