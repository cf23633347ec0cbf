#pragma once

#include <chrono>
#include <mutex>

#include "util/deadline.hpp"
#include "util/error.hpp"

namespace quorvia::db {

// At most this many connection attempts run at once while the database cannot be reached.
inline constexpr int kAttemptsWhileUnreachable = 2;
// and a new one starts at most this often: a database that accepts again is found within it.
inline constexpr std::chrono::milliseconds kAttemptSpacing{100};

// Paces the opening of connections while the database cannot be reached. As long as attempts
// succeed, every caller may open one. Once an attempt fails, at most kAttemptsWhileUnreachable
// run at a time and a new one starts at most every kAttemptSpacing; a caller that may not start
// one fails at once with the last attempt's error, instead of dialling or waiting for a dial. So
// a database that is down or restarting meets a few attempts a second rather than one per
// request, and its requests get their reply at once. The first attempt that succeeds lets
// everyone open again. Safe from any thread.
class ConnectGate {
 public:
  // Empty when the caller may start an attempt now, which it must then end with succeeded() or
  // failed(); otherwise the error to fail with (one that is(ErrDatabaseUnreachable())).
  util::Error enter(util::Clock::time_point now);
  void succeeded();
  // The attempt's error as the caller gives it on: it is(ErrDatabaseUnreachable()) too.
  util::Error failed(const util::Error& error);

 private:
  std::mutex mutex_;
  int inFlight_ = 0;
  util::Error lastFailure_;  // empty while attempts succeed
  util::Clock::time_point lastStart_{};
};

// What every error of opening a connection is, besides its own cause: callers tell by it the
// failures of a database that cannot be reached from those of a statement.
const util::Error& ErrDatabaseUnreachable();

}  // namespace quorvia::db
