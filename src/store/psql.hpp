#pragma once

#include <string>
#include <vector>

#include "db/params.hpp"
#include "util/result.hpp"

namespace quorvia::store {

// The builder of the statements whose shape varies at run time. Every piece of SQL it is given
// is a fixed text of the program (table and column names, conditions with ? placeholders);
// values only ever travel as parameters. toSql() numbers the placeholders $1, $2, ... in order
// of appearance ("??" stands for a literal question mark).

// A piece of SQL with ? placeholders and the values they take, in order.
struct Expr {
  Expr(db::Param value) : sql("?"), args{std::move(value)} {}  // NOLINT: a lone placeholder
  Expr(std::string text, db::Params values) : sql(std::move(text)), args(std::move(values)) {}
  std::string sql;
  db::Params args;
};

// A composed statement: its text with numbered placeholders and its parameters.
struct Built {
  std::string sql;
  db::Params args;
};

class InsertBuilder {
 public:
  explicit InsertBuilder(std::string table) : table_(std::move(table)) {}
  InsertBuilder& columns(std::vector<std::string> names);
  InsertBuilder& values(std::vector<Expr> values);
  InsertBuilder& suffix(std::string text);
  util::Result<Built> toSql() const;

 private:
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<Expr> values_;
  std::string suffix_;
};

class SelectBuilder {
 public:
  explicit SelectBuilder(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  SelectBuilder& from(std::string table);
  SelectBuilder& join(std::string clause);  // an inner join: "roles ON u.role_id = roles.id"
  SelectBuilder& where(Expr condition);     // conditions are joined with AND
  SelectBuilder& orderBy(std::string clause);
  util::Result<Built> toSql() const;

 private:
  std::vector<std::string> columns_;
  std::string from_;
  std::vector<std::string> joins_;
  std::vector<Expr> where_;
  std::vector<std::string> orderBy_;
};

class UpdateBuilder {
 public:
  explicit UpdateBuilder(std::string table) : table_(std::move(table)) {}
  UpdateBuilder& set(std::string column, Expr value);
  UpdateBuilder& where(Expr condition);
  util::Result<Built> toSql() const;

 private:
  std::string table_;
  std::vector<std::pair<std::string, Expr>> set_;
  std::vector<Expr> where_;
};

class StatementBuilder {
 public:
  InsertBuilder insert(std::string table) const { return InsertBuilder(std::move(table)); }
  SelectBuilder select(std::vector<std::string> columns) const {
    return SelectBuilder(std::move(columns));
  }
  UpdateBuilder update(std::string table) const { return UpdateBuilder(std::move(table)); }
};

// The stores' shared builder, numbering placeholders $1, $2, ...
inline const StatementBuilder psql{};

// Replaces the ? placeholders of sql by $first, $first+1, ... ("??" by "?"); their number
// must equal args.
util::Result<std::string> numberPlaceholders(std::string_view sql, std::size_t args,
                                             std::size_t first = 1);

}  // namespace quorvia::store
