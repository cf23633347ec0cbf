#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace quorvia::db {

// One PostgreSQL connection. libpq connections are not thread-safe: one thread at a time uses
// it, and every call here may block, so callers run it on the blocking pool.
class Connection {
 public:
  // Connects to conninfo (a key=value string or a postgres:// URL), giving up at deadline.
  static util::Result<Connection> open(const std::string& conninfo, util::Deadline deadline);

  // A round trip to the server; past deadline the query is cancelled on the server.
  util::Error ping(util::Deadline deadline);

  bool healthy() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  PGconn* native() const { return conn_.get(); }

 private:
  struct Close {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  explicit Connection(PGconn* conn) : conn_(conn) {}

  // Waits until the result of the query sent last is complete, or cancels it at deadline.
  util::Error awaitResult(util::Deadline deadline);
  util::Error lastError() const;

  std::unique_ptr<PGconn, Close> conn_;
};

// libpq's message for conn, without its trailing newline.
std::string errorText(const PGconn* conn);

}  // namespace quorvia::db
