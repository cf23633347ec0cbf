/*
 * Runs a transaction over one leased connection. Begin hands out a Tx only after BEGIN has
 * succeeded; from then on finished_ decides whether a call still reaches the server or gets
 * ErrTxDone. Both failure paths of commit go through rollback, which ends the transaction for
 * later calls as well.
 */
#include "db/tx.hpp"

namespace quorvia::db {

const util::Error& ErrTxDone() {
  static const util::Error error =
      util::Error::New("transaction has already been committed or rolled back");
  return error;
}

namespace {

const util::Error& ErrTxAborted() {
  static const util::Error error =
      util::Error::New("transaction was rolled back: a statement in it failed");
  return error;
}

}  // namespace

boost::asio::awaitable<util::Result<Tx>> Tx::Begin(Pool& pool, util::Deadline deadline) {
  auto lease = co_await pool.acquire(deadline);
  if (!lease)
    co_return lease.error();
  Reply reply = co_await pool.query(*lease, deadline, "BEGIN", {});
  if (reply.error)
    co_return reply.error;
  co_return Tx(std::move(lease.value()));
}

boost::asio::awaitable<Reply> Tx::query(util::Deadline deadline, std::string_view sql,
                                        Params params) {
  if (finished_)
    co_return Reply::failed(ErrTxDone());
  co_return co_await lease_.pool().query(lease_, deadline, sql, std::move(params));
}

boost::asio::awaitable<util::Error> Tx::commit(util::Deadline deadline) {
  if (finished_)
    co_return ErrTxDone();
  // libpq keeps this status on the client, so the test costs no round trip.
  if (PQtransactionStatus(lease_.connection().native()) == PQTRANS_INERROR) {
    co_await rollback(deadline);
    co_return ErrTxAborted();
  }
  Reply reply = co_await lease_.pool().query(lease_, deadline, "COMMIT", {});
  // The rollback gets a fresh deadline because the caller's may be used up; its own result is
  // dropped in favour of the COMMIT error.
  if (reply.error) {
    // Not committed (the deadline passed, say): make sure nothing of it stays.
    co_await rollback(util::Clock::now() + kCancelGrace);
    co_return reply.error;
  }
  finished_ = true;
  // The server answers COMMIT of a failed transaction with ROLLBACK.
  if (reply.rows.commandTag() == "ROLLBACK")
    co_return ErrTxAborted();
  co_return util::Error{};
}

boost::asio::awaitable<util::Error> Tx::rollback(util::Deadline deadline) {
  if (finished_)
    co_return ErrTxDone();
  // Set before the ROLLBACK is sent, so even a failed one is not repeated.
  finished_ = true;
  Reply reply = co_await lease_.pool().query(lease_, deadline, "ROLLBACK", {});
  co_return reply.error;
}

}  // namespace quorvia::db
