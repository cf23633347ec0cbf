#pragma once

#include <memory>
#include <string>

#include "support/server_process.hpp"

namespace quorvia::testing {

// PgBouncer on a free loopback port of its own in front of a PostgreSQL server on
// 127.0.0.1:postgresPort, in transaction pooling mode: each transaction (or statement outside
// one) gets any of at most poolSize server connections per database and user, as a fleet's
// pooler does. Clients are trusted as the user postgres. It runs in the foreground (as the
// postgres system user when the test runs as root, since PgBouncer refuses root), logs to its
// standard error, and is stopped by the destructor; its files live in a directory of their own
// under /tmp.
class OwnPgBouncer {
 public:
  OwnPgBouncer(int postgresPort, int poolSize);
  ~OwnPgBouncer();
  OwnPgBouncer(const OwnPgBouncer&) = delete;
  OwnPgBouncer& operator=(const OwnPgBouncer&) = delete;

  // True once this PgBouncer listens on port().
  bool ready() const noexcept { return ready_; }
  int port() const noexcept { return port_; }
  // url with its host and port replaced by this PgBouncer's: the same database through it.
  std::string through(const std::string& url) const;
  std::string logText() const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  bool ready_ = false;
};

// The pgbouncer program of this machine; empty when it is not installed (scripts/install-deps
// installs it).
std::string pgbouncerBinary();

}  // namespace quorvia::testing
