#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "db/pool.hpp"
#include "db/tx.hpp"
#include "http/context.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"

namespace quorvia::store {

// Unless an operation says otherwise, each statement runs under the caller's deadline or this
// long from its start, whichever comes first.
inline constexpr std::chrono::seconds QueryTimeout{5};

// The deadline of one statement run now for a caller whose own deadline is callerDeadline.
inline util::Deadline statementDeadline(util::Deadline callerDeadline) {
  return std::min(callerDeadline, util::Clock::now() + QueryTimeout);
}
// The same for a request's context.
inline util::Deadline statementDeadline(const http::Context& ctx) {
  return statementDeadline(ctx.deadline());
}

using TxFunction = std::function<boost::asio::awaitable<util::Error>(db::Tx&)>;

// Runs fn inside one transaction on pool, begun and committed under ctx's deadline: when fn
// gives back no error the transaction is committed and the commit's result returned; otherwise
// it is rolled back (a failing rollback is ignored) and fn's error returned. When BEGIN fails,
// fn does not run.
boost::asio::awaitable<util::Error> withTx(db::Pool& pool, const http::Context& ctx, TxFunction fn);

}  // namespace quorvia::store
