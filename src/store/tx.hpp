#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "db/pool.hpp"
#include "db/tx.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"

namespace quorvia::store {

using TxFunction = std::function<boost::asio::awaitable<util::Error>(db::Tx&)>;

// Runs fn inside one transaction on pool, begun and committed under deadline: when fn
// gives back no error the transaction is committed and the commit's result returned; otherwise
// it is rolled back (a failing rollback is ignored) and fn's error returned. When BEGIN fails,
// fn does not run.
boost::asio::awaitable<util::Error> withTx(db::Pool& pool, util::Deadline deadline, TxFunction fn);

}  // namespace quorvia::store
