#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/params.hpp"
#include "db/rows.hpp"
#include "store/errors.hpp"
#include "store/query_timeout.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

// The one shape of a store statement: it runs under statementDeadline, a statement that must
// find a row answers ErrNotFound when it finds none, and rows become records through a scan
// function beside the statement.

namespace quorvia::store {

// Reads one row into a record.
template <class T>
using RowScan = util::Error (*)(const db::Row& row, T& record);

// Runs sql on runner (a db::Pool or a db::Tx) under statementDeadline(deadline).
template <class Runner>
boost::asio::awaitable<db::Reply> runStatement(Runner& runner, util::Deadline deadline,
                                               std::string_view sql, db::Params params) {
  co_return co_await runner.query(statementDeadline(deadline), sql, std::move(params));
}

// reply's error; else noRow when it holds no row; else what scanRow makes of its first row.
template <class ScanRow>
util::Error scanFirstRow(const db::Reply& reply, ScanRow&& scanRow,
                         const util::Error& noRow = ErrNotFound()) {
  if (reply.error)
    return reply.error;
  if (reply.rows.size() == 0)
    return noRow;
  return scanRow(db::Row(reply.rows, 0));
}

// What an "INSERT ... RETURNING id, created_at, updated_at" gives back, into a new record's
// fields; noRow when it gives no row.
inline util::Error scanInserted(const db::Reply& reply, const util::Error& noRow, std::int64_t& id,
                                std::string& createdAt, std::string& updatedAt) {
  return scanFirstRow(
      reply,
      [&](const db::Row& row) {
        return row.scan(id, db::asTime(createdAt), db::asTime(updatedAt));
      },
      noRow);
}

// The record of reply's first row; ErrNotFound when there is none.
template <class T>
util::Result<T> firstRecord(const db::Reply& reply, RowScan<T> scan) {
  T record;
  if (util::Error error =
          scanFirstRow(reply, [&](const db::Row& row) { return scan(row, record); }))
    return error;
  return record;
}

// Every row of rows, in order, into records (resized to fit, so a reused vector keeps its
// records' memory); the first row that does not scan ends it with its error.
template <class T>
util::Error scanRows(const db::Rows& rows, std::vector<T>& records, RowScan<T> scan) {
  records.resize(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    if (util::Error error = scan(db::Row(rows, i), records[static_cast<std::size_t>(i)]))
      return error;
  }
  return util::Error();
}

// The records of every row of reply, or its error.
template <class T>
util::Result<std::vector<T>> allRecords(const db::Reply& reply, RowScan<T> scan) {
  if (reply.error)
    return reply.error;
  std::vector<T> records;
  if (util::Error error = scanRows(reply.rows, records, scan))
    return error;
  return records;
}

// One record by a statement on runner; ErrNotFound when it finds no row.
template <class Runner, class T>
boost::asio::awaitable<util::Result<T>> queryOne(Runner& runner, util::Deadline deadline,
                                                 std::string_view sql, db::Params params,
                                                 RowScan<T> scan) {
  co_return firstRecord(co_await runStatement(runner, deadline, sql, std::move(params)), scan);
}

// The records of every row a statement on runner gives, in its order.
template <class Runner, class T>
boost::asio::awaitable<util::Result<std::vector<T>>> queryAll(Runner& runner,
                                                              util::Deadline deadline,
                                                              std::string_view sql,
                                                              db::Params params, RowScan<T> scan) {
  co_return allRecords(co_await runStatement(runner, deadline, sql, std::move(params)), scan);
}

}  // namespace quorvia::store
