#pragma once

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace quorvia::db {

// A transaction on one leased connection; it belongs to one caller, who runs its statements
// one after another. A transaction that ends without commit() or rollback() leaves its
// connection inside the transaction, and the pool closes that connection.
class Tx {
 public:
  // BEGIN on a connection of pool, acquired and begun before deadline.
  static boost::asio::awaitable<util::Result<Tx>> Begin(Pool& pool, util::Deadline deadline);

  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;

  boost::asio::awaitable<Reply> query(util::Deadline deadline, std::string_view sql, Params params);
  // COMMIT before deadline. A transaction in which a statement failed cannot commit: it is
  // rolled back and the commit fails; so it is when the deadline passes first.
  boost::asio::awaitable<util::Error> commit(util::Deadline deadline);
  // ROLLBACK before deadline; a failure leaves the connection to be closed by the pool.
  boost::asio::awaitable<util::Error> rollback(util::Deadline deadline);

 private:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}

  Lease lease_;
  bool finished_ = false;
};

// The error of a statement or commit in a transaction that has ended.
const util::Error& ErrTxDone();

}  // namespace quorvia::db
