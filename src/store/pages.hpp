#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "db/cursor.hpp"
#include "db/rows.hpp"
#include "store/query.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"

namespace quorvia::store {

// The records of a listing read a page at a time, for replies that go out while their rows
// arrive: memory holds one page whatever the listing's size. Every read runs under the
// deadline the listing was opened with. Its reader calls close() on every way out, which gives
// the database connection back to the pool.
template <class T>
class Pages {
 public:
  using Scan = RowScan<T>;
  // Rows fetched per round trip.
  static constexpr int kPageRows = 1000;

  Pages(db::Cursor cursor, util::Deadline deadline, Scan scan)
      : cursor_(std::move(cursor)), deadline_(deadline), scan_(scan) {}

  // The next page into page, in the statement's order, reusing its records' memory; an empty
  // page once every record has been read.
  boost::asio::awaitable<util::Error> next(std::vector<T>& page) {
    const db::Reply reply = co_await cursor_.fetch(kPageRows, deadline_);
    if (reply.error)
      co_return reply.error;
    co_return scanRows(reply.rows, page, scan_);
  }

  boost::asio::awaitable<util::Error> close() { co_return co_await cursor_.close(deadline_); }

 private:
  db::Cursor cursor_;
  util::Deadline deadline_;
  Scan scan_;
};

}  // namespace quorvia::store
