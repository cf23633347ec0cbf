#include "db/cursor.hpp"

#include <algorithm>
#include <string>

namespace quorvia::db {
namespace {

// One cursor per transaction, so one name does.
constexpr std::string_view kDeclare = "DECLARE quorvia_rows NO SCROLL CURSOR FOR ";
constexpr std::string_view kFetch = "FETCH FORWARD ";
constexpr std::string_view kFetchFrom = " FROM quorvia_rows";
// A cursor is planned for its first tenth of rows by default, which may pick another plan (and
// for rows of equal sort keys another order) than the same statement run whole; every row is
// read here, so it is planned as the statement is.
constexpr std::string_view kWholeResultPlan = "SET LOCAL cursor_tuple_fraction = 1";

}  // namespace

boost::asio::awaitable<util::Result<Cursor>> Cursor::open(Pool& pool, util::Deadline deadline,
                                                          std::string_view sql, Params params) {
  util::Result<Tx> tx = co_await Tx::Begin(pool, deadline);
  if (!tx)
    co_return tx.error();
  Cursor cursor(std::move(tx.value()));
  Reply reply = co_await cursor.tx_->query(deadline, kWholeResultPlan, {});
  if (!reply.error) {
    std::string declare(kDeclare);
    declare += sql;
    reply = co_await cursor.tx_->query(deadline, declare, std::move(params));
  }
  if (reply.error) {
    co_await cursor.close(deadline);
    co_return reply.error;
  }
  co_return cursor;
}

boost::asio::awaitable<Reply> Cursor::fetch(int rows, util::Deadline deadline) {
  if (!tx_)
    co_return Reply::failed(ErrTxDone());
  std::string text(kFetch);
  text += std::to_string(rows);
  text += kFetchFrom;
  Reply reply = co_await tx_->query(deadline, text, {});
  if (!reply.error && reply.rows.size() == 0)
    exhausted_ = true;
  co_return reply;
}

boost::asio::awaitable<util::Error> Cursor::close(util::Deadline deadline) {
  if (!tx_)
    co_return ErrTxDone();
  Tx tx = std::move(*tx_);
  tx_.reset();
  // Commit and rollback end the cursor with the transaction; a rollback also gives up a
  // statement that has not sent all its rows. The reader may give up because the request's
  // deadline has passed (a stalled client is cut at the write timeout), so the rollback runs
  // under a grace of its own: the connection then goes back to the pool instead of closing.
  if (exhausted_)
    co_return co_await tx.commit(deadline);
  co_return co_await tx.rollback(std::max(deadline, util::Clock::now() + kCancelGrace));
}

}  // namespace quorvia::db
