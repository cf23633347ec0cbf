#pragma once

#include <libpq-fe.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/params.hpp"
#include "db/rows.hpp"
#include "db/socket_home.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/result.hpp"
#include "util/work_pool.hpp"

namespace quorvia::db {

// How the statements with parameters run: each text prepared once per connection under a name
// of its own and reused (the server parses and plans it once), or each run through the unnamed
// statement of the extended protocol, parsed anew every time. The second is for a pooler that
// hands each transaction to any of its server connections (PgBouncer's transaction mode), where
// a name prepared on one is missing on the next; parameters still travel apart from the text.
enum class StatementMode { prepared, unnamed };

// How long a statement cancelled at its deadline may take to report the cancellation (on an I/O
// thread: to send the cancel and drain); a connection that does not drain by then is closed
// instead of reused.
inline constexpr std::chrono::seconds kCancelGrace{1};
// Of that, how long the cancel request itself may take to go out.
inline constexpr std::chrono::milliseconds kCancelSendGrace{500};

// One PostgreSQL connection. libpq connections are not thread-safe: one thread at a time uses
// it. Every call here but stillAlive() and execAsync() may block, so callers run them on the
// blocking pool or at start-up and shutdown; execAsync runs on the caller's own I/O thread and
// waits through its reactor, with which the connection's socket then stays registered.
// A statement that passes its deadline is cancelled on the server and drained, so the
// connection stays usable; a connection that broke, or whose server refused a write as
// read-only, is never healthy() again.
//
// Statement texts with parameters are prepared on the connection at their first run and reused
// by the later runs of the same text (the server parses and plans each once per connection),
// unless the connection's StatementMode is unnamed.
class Connection {
 public:
  // Connects to conninfo (a key=value string or a postgres:// URL), giving up at deadline. The
  // session keeps the server's TimeZone; dates are read in ISO style and texts as UTF-8.
  static util::Result<Connection> open(const std::string& conninfo, util::Deadline deadline);

  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection() = default;

  // A round trip to the server.
  util::Error ping(util::Deadline deadline);

  // Runs one statement with its parameters ($1, $2, ...) before deadline, unprepared.
  Reply exec(std::string_view text, const Params& params, util::Deadline deadline);

  void setStatementMode(StatementMode mode) { mode_ = mode; }

  // Prepares the statement text now, as its first run with parameters would; the database's
  // error when it is faulty. In unnamed mode the text is parsed into the unnamed statement,
  // which checks it the same way and keeps nothing that a later statement could miss.
  util::Error prepare(std::string_view text, util::Deadline deadline);
  // Removes the prepared statement of this text (DEALLOCATE), if the connection holds one; on a
  // failure the connection is not reused.
  util::Error forget(std::string_view text, util::Deadline deadline);

  // exec for a coroutine on an I/O thread: libpq works without blocking and the coroutine
  // waits for the socket through its own executor's reactor, so no thread hands the work on.
  // A text with parameters runs prepared. Past the deadline the statement is cancelled (the
  // request goes out from a thread of its own) and drained, or the connection is not reused.
  boost::asio::awaitable<Reply> execAsync(std::string_view text, const Params& params,
                                          util::Deadline deadline, util::WorkPool& blocking);

  // Open, not broken, and not inside a transaction: fit to go back to the pool.
  bool reusable() const { return healthy() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE; }
  bool healthy() const { return conn_ && !broken_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  // Reads, without waiting, what the server sent while the connection sat idle; false when it
  // turns out closed (a terminated backend, say). Cheap; fine on an I/O thread.
  bool stillAlive();
  PGconn* native() const { return conn_.get(); }
  // The I/O context whose reactor the socket joined last (null before execAsync ran); a hint
  // for the pool, never dereferenced.
  const void* lastContext() const { return home_ ? home_->lastContext() : nullptr; }

 private:
  struct Close {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  explicit Connection(PGconn* conn) : conn_(conn) {}

  // Sends the statement (send) unless the connection is unusable or the deadline has passed;
  // why not otherwise.
  template <class Send>
  util::Error beginRoundTrip(Send& send, util::Deadline deadline);
  // The blocking and the asynchronous round trip share one exchange after the send, and differ
  // only in how they wait for the socket.
  template <class Send>
  Reply roundTrip(Send send, util::Deadline deadline);
  struct Exchange;
  // What an exchange waits for next.
  enum class Await { nothing, write, read };
  // Sends what libpq still holds of the statement, then takes the results that have arrived:
  // what to wait for before going on; nothing once the last result is in or the exchange failed.
  Await advance(Exchange& exchange);
  // After the wait for waited (waitError says why it failed): reads what arrived. A failure
  // ends the exchange: at the deadline while reading, the statement is to be cancelled; any
  // other breaks the connection.
  void resume(Exchange& exchange, Await waited, util::Error waitError);
  // The reply once the exchange is over: one that gave no result at all, or left the
  // connection bad, breaks the connection.
  Reply endExchange(Exchange& exchange);
  template <class Send>
  boost::asio::awaitable<Reply> roundTripAsync(Send send, util::Deadline deadline,
                                               util::WorkPool& blocking);
  // The name under which this connection has prepared the text sql, preparing it first (null
  // when the cache is full: the text then runs unprepared).
  boost::asio::awaitable<util::Result<const std::string*>> textStatement(const std::string& sql,
                                                                         util::Deadline deadline,
                                                                         util::WorkPool& blocking);
  // The name under which this connection has prepared sql already, else null.
  const std::string* knownStatement(std::string_view sql) const;
  bool mayPrepareMore() const;
  // After the preparation of sql under name, which failed with error if set: the name, now
  // kept for sql, or the error. One cut off by the deadline breaks the connection, since the
  // server may or may not have kept the statement.
  util::Result<const std::string*> keepPrepared(const std::string& sql, std::string name,
                                                const util::Error& error);
  // The name the next text to be prepared gets.
  std::string nextStatementName() const;
  util::Error waitIdle(util::Deadline deadline);
  void cancelAndDrain();
  // cancelAndDrain for execAsync: the request's thread never waits on the cancel's connection.
  boost::asio::awaitable<void> cancelAndDrainAsync();
  util::Error lastError() const;

  std::unique_ptr<PGconn, Close> conn_;
  bool broken_ = false;
  // Statement texts with parameters that this connection has prepared, by text: their names.
  // Looked up by the caller's text as it stands, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    // A statement's text can run to a kilobyte, hashed for each run: its length, beginning and
    // end tell a connection's few texts apart, and texts that share them only cost the map a
    // comparison.
    std::size_t operator()(std::string_view text) const noexcept {
      constexpr std::size_t kEnd = 48;
      const std::hash<std::string_view> hash;
      if (text.size() <= 2 * kEnd)
        return hash(text);
      const std::size_t head = hash(text.substr(0, kEnd));
      const std::size_t tail = hash(text.substr(text.size() - kEnd));
      return head ^ (tail + 0x9e3779b97f4a7c15U + (head << 6) + (head >> 2)) ^ text.size();
    }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> textStatements_;
  std::size_t preparedSoFar_ = 0;  // numbers the names, which are never reused
  StatementMode mode_ = StatementMode::prepared;
  // Made at the first execAsync. Declared last so that its socket leaves the reactor before
  // PQfinish closes it.
  std::unique_ptr<SocketHome> home_;
};

// The SQLSTATE of a write refused by a read-only server (read_only_sql_transaction).
inline constexpr std::string_view kReadOnlySqlTransaction = "25006";

// Most statement texts a connection keeps prepared; texts beyond run unprepared.
inline constexpr std::size_t kMaxTextStatements = 256;

// libpq's message for conn on one line.
std::string errorText(const PGconn* conn);

}  // namespace quorvia::db
