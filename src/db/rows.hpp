#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quorvia::db {

// The rows of one statement's result (empty for a statement that returns none). It owns the
// result alone and frees it, so a row set is released on every exit; moved, never copied, so
// that holding a result costs no allocation besides libpq's own.
class Rows {
 public:
  Rows() = default;
  // Takes ownership of result.
  explicit Rows(PGresult* result) : result_(result) {}

  int size() const { return result_ ? PQntuples(result_.get()) : 0; }
  int columns() const { return result_ ? PQnfields(result_.get()) : 0; }
  bool isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string_view value(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column),
            static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
  }
  std::string_view columnName(int column) const;
  // The command tag of the statement ("INSERT 0 1", "COMMIT", ...).
  std::string_view commandTag() const { return result_ ? PQcmdStatus(result_.get()) : ""; }
  // The number of rows an INSERT, UPDATE or DELETE touched; nullopt when the server told none.
  std::optional<std::int64_t> affected() const;

 private:
  struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, Clear> result_;
};

// What one statement gave back: its rows, or an error. For an error the server reported, its
// SQLSTATE code and the constraint it names (if any) come along for the stores' error mapping.
struct Reply {
  util::Error error;
  std::string sqlState;
  std::string constraint;
  Rows rows;

  static Reply failed(util::Error error) {
    Reply reply;
    reply.error = std::move(error);
    return reply;
  }
};

// Scan targets for columns whose text needs converting: a timestamptz into its RFC 3339 text,
// a bytea into its bytes, a text[] into a list (NULL: nullopt).
struct AsTime {
  std::string& out;
};
struct AsBytes {
  std::string& out;
};
struct AsTextArray {
  std::optional<std::vector<std::string>>& out;
};
inline AsTime asTime(std::string& out) {
  return AsTime{out};
}
inline AsBytes asBytes(std::string& out) {
  return AsBytes{out};
}
inline AsTextArray asTextArray(std::optional<std::vector<std::string>>& out) {
  return AsTextArray{out};
}

// One row of a result, read column by column into typed targets.
class Row {
 public:
  Row(const Rows& rows, int index) : rows_(rows), index_(index) {}

  // Reads the columns in order into the targets (std::int64_t, std::string, bool, AsTime,
  // AsBytes, AsTextArray). The number of targets must equal the number of columns. Stops at
  // the first column that does not convert (a NULL into a plain type included).
  template <class... Targets>
  util::Error scan(Targets&&... targets) const {
    if (static_cast<int>(sizeof...(Targets)) != rows_.columns())
      return countMismatch(static_cast<int>(sizeof...(Targets)));
    util::Error error;
    int column = 0;
    ((error = error ? error : read(column++, targets)), ...);
    return error;
  }

  // The same for a run of columns from first on, for rows that hold several records side by
  // side (a post and one of its comments); the run must lie within the row.
  template <class... Targets>
  util::Error scanFrom(int first, Targets&&... targets) const {
    const int past = first + static_cast<int>(sizeof...(Targets));
    if (first < 0 || past > rows_.columns())
      return runOutside(first, past);
    util::Error error;
    int column = first;
    ((error = error ? error : read(column++, targets)), ...);
    return error;
  }

 private:
  util::Error countMismatch(int targets) const;
  util::Error runOutside(int first, int past) const;
  util::Error read(int column, std::int64_t& out) const;
  util::Error read(int column, std::string& out) const;
  util::Error read(int column, bool& out) const;
  util::Error read(int column, AsTime target) const;
  util::Error read(int column, AsBytes target) const;
  util::Error read(int column, AsTextArray target) const;
  util::Error failure(int column, std::string_view problem) const;

  const Rows& rows_;
  int index_;
};

}  // namespace quorvia::db
