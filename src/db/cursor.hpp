#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "db/params.hpp"
#include "db/pool.hpp"
#include "db/rows.hpp"
#include "db/tx.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace quorvia::db {

// The rows of one statement read page by page through a cursor on the server, inside a
// transaction of its own, so that a result of any size is held one page at a time. Its owner
// reads the pages one after another and then closes it; a cursor left unclosed leaves its
// connection inside the transaction, and the pool closes that connection.
class Cursor {
 public:
  // Begins the transaction on a connection of pool and declares the cursor over sql and its
  // parameters, all before deadline.
  static boost::asio::awaitable<util::Result<Cursor>> open(Pool& pool, util::Deadline deadline,
                                                           std::string_view sql, Params params);

  Cursor(Cursor&&) noexcept = default;
  Cursor& operator=(Cursor&&) noexcept = default;

  // The next at most rows rows, in the statement's order; no rows once all have been read.
  boost::asio::awaitable<Reply> fetch(int rows, util::Deadline deadline);
  // Ends the transaction, so that the connection goes back to the pool as it came: a commit
  // once every row was read, a rollback otherwise (the reader gave up, or a fetch failed).
  boost::asio::awaitable<util::Error> close(util::Deadline deadline);

 private:
  explicit Cursor(Tx tx) : tx_(std::move(tx)) {}

  std::optional<Tx> tx_;
  bool exhausted_ = false;
};

}  // namespace quorvia::db
