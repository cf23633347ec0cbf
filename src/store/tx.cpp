#include "store/tx.hpp"

#include "store/query_timeout.hpp"

namespace quorvia::store {

boost::asio::awaitable<util::Error> withTx(db::Pool& pool, util::Deadline deadline, TxFunction fn) {
  auto tx = co_await db::Tx::Begin(pool, deadline);
  if (!tx)
    co_return tx.error();
  util::Error error = co_await fn(*tx);
  if (error) {
    // The caller's deadline may be what failed; the rollback still gets its own time.
    co_await tx->rollback(util::Clock::now() + QueryTimeout);
    co_return error;
  }
  co_return co_await tx->commit(deadline);
}

}  // namespace quorvia::store
