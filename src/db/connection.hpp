#pragma once

#include <libpq-fe.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/params.hpp"
#include "db/prepared.hpp"
#include "db/rows.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/result.hpp"
#include "util/work_pool.hpp"

namespace quorvia::db {

// How long a statement cancelled at its deadline may take to report the cancellation; a
// connection that does not drain by then is closed instead of reused.
inline constexpr std::chrono::seconds kCancelGrace{5};

// One PostgreSQL connection. libpq connections are not thread-safe: one thread at a time uses
// it. Every call here but stillAlive() and execAsync() may block, so callers run them on the
// blocking pool; execAsync runs on the caller's own I/O thread and waits through its reactor.
// A statement that passes its deadline is cancelled on the server and drained, so the
// connection stays usable; a connection that broke is never healthy() again.
class Connection {
 public:
  // Connects to conninfo (a key=value string or a postgres:// URL), giving up at deadline. The
  // session keeps the server's TimeZone; dates are read in ISO style and texts as UTF-8.
  static util::Result<Connection> open(const std::string& conninfo, util::Deadline deadline);

  // A round trip to the server.
  util::Error ping(util::Deadline deadline);

  // Runs one statement with its parameters ($1, $2, ...) before deadline. A prepared statement
  // is prepared on this connection first if it is not yet.
  Reply exec(const Statement& statement, const Params& params, util::Deadline deadline);

  // Prepares the statement on this connection unless it holds it already.
  Reply prepare(const Stmt& statement, util::Deadline deadline);

  // exec for a coroutine on an I/O thread: libpq works without blocking and the coroutine
  // waits for the socket through its own executor, so no thread hands the work on. Past the
  // deadline the statement is cancelled (a blocking call, made on blocking) and drained.
  boost::asio::awaitable<Reply> execAsync(const Statement& statement, const Params& params,
                                          util::Deadline deadline, util::WorkPool& blocking);

  // Removes a prepared statement from this connection (DEALLOCATE).
  util::Error deallocate(const Prepared& statement, util::Deadline deadline);

  bool holds(const Prepared& statement) const;
  // Whether the connection holds a statement that has been closed since it prepared it.
  bool holdsClosedStatement() const;

  // Open, not broken, and not inside a transaction: fit to go back to the pool.
  bool reusable() const { return healthy() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE; }
  bool healthy() const { return conn_ && !broken_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  // Reads, without waiting, what the server sent while the connection sat idle; false when it
  // turns out closed (a terminated backend, say). Cheap; fine on an I/O thread.
  bool stillAlive();
  PGconn* native() const { return conn_.get(); }

 private:
  struct Close {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  explicit Connection(PGconn* conn) : conn_(conn) {}

  // Sends the statement (send) unless the connection is unusable or the deadline has passed;
  // why not otherwise.
  template <class Send>
  util::Error beginRoundTrip(Send& send, util::Deadline deadline);
  template <class Send>
  Reply roundTrip(Send send, util::Deadline deadline);
  // The reply once a round trip's last result is in: one that gave no result at all, or left
  // the connection bad, breaks the connection.
  Reply endRoundTrip(bool anyResult, Reply reply);
  template <class Send>
  boost::asio::awaitable<Reply> roundTripAsync(Send send, util::Deadline deadline,
                                               util::WorkPool& blocking);
  // The name under which this connection has prepared the text sql, preparing it first (null
  // when the cache is full: the text then runs unprepared).
  boost::asio::awaitable<util::Result<const std::string*>> textStatement(const std::string& sql,
                                                                         util::Deadline deadline,
                                                                         util::WorkPool& blocking);
  util::Error flush(util::Deadline deadline);
  util::Error waitIdle(util::Deadline deadline);
  void cancelAndDrain();
  util::Error lastError() const;

  std::unique_ptr<PGconn, Close> conn_;
  bool broken_ = false;
  std::vector<Stmt> prepared_;  // statements prepared on this connection
  // Statement texts with parameters that this connection prepared at their first use (the
  // server then parses and plans them once, not for every run), by name.
  std::unordered_map<std::string, std::string> textStatements_;
};

// Most statement texts a connection keeps prepared; texts beyond run unprepared.
inline constexpr std::size_t kMaxTextStatements = 256;

// libpq's message for conn on one line.
std::string errorText(const PGconn* conn);

}  // namespace quorvia::db
