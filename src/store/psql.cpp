/*
 * Composes INSERT, SELECT and UPDATE statements from fixed SQL pieces and bound values. The
 * setters only store their pieces; toSql checks that the required ones are there and feeds them in
 * SQL order to an Assembler, which joins the text, numbers the placeholders and gathers the
 * parameters. Since toSql is const and works on a fresh Assembler, a builder can be rendered
 * repeatedly. Mistakes come back as errors from toSql, not from the setters.
 */
#include "store/psql.hpp"

namespace quorvia::store {
namespace {

// Collects a statement's text and parameters piece by piece; each piece's placeholders are
// numbered after those before it and must match that piece's own values.
class Assembler {
 public:
  // Adds the piece as it is: a '?' in it is not numbered and brings no parameter. Table names,
  // joins, orderings and suffixes take this way.
  void text(std::string_view piece) { sql_ += piece; }
  // Numbering goes on from the parameters gathered so far: with two in args_, the piece "id = ?"
  // becomes "id = $3". The text and its values are added together or not at all, which keeps the
  // two in step.
  void expr(const Expr& piece) {
    auto numbered = numberPlaceholders(piece.sql, piece.args.size(), args_.size() + 1);
    if (!numbered) {
      // Keeps the first error; later pieces are still processed, but finish returns no statement.
      if (!error_)
        error_ = numbered.error();
      return;
    }
    sql_ += numbered.value();
    args_.insert(args_.end(), piece.args.begin(), piece.args.end());
  }
  // The separator goes before each item but the first, so an empty list adds nothing.
  template <class T, class Each>
  void list(const std::vector<T>& items, std::string_view separator, Each each) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0)
        text(separator);
      each(items[i]);
    }
  }
  // Moves the collected text and parameters out, so it is the last call on an Assembler.
  util::Result<Built> finish() {
    if (error_)
      return error_;
    return Built{std::move(sql_), std::move(args_)};
  }

 private:
  std::string sql_;
  db::Params args_;
  util::Error error_;
};

}  // namespace

util::Result<std::string> numberPlaceholders(std::string_view sql, std::size_t args,
                                             std::size_t first) {
  std::string out;
  out.reserve(sql.size() + 8);
  std::size_t count = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '?') {
      out += sql[i];
      continue;
    }
    if (i + 1 < sql.size() && sql[i + 1] == '?') {
      out += '?';
      ++i;
      continue;
    }
    out += '$';
    out += std::to_string(first + count);
    ++count;
  }
  // A mismatch is caught here, before the statement reaches the server. The scan knows nothing of
  // SQL quoting, so a single '?' inside a quoted literal counts as a placeholder too.
  if (count != args)
    return util::Error::New("\"" + std::string(sql) + "\" has " + std::to_string(count) +
                            " placeholders for " + std::to_string(args) + " values");
  return out;
}

InsertBuilder& InsertBuilder::columns(std::vector<std::string> names) {
  columns_ = std::move(names);
  return *this;
}

// Replaces any values set earlier, as columns and suffix do with theirs; there is one row per
// statement.
InsertBuilder& InsertBuilder::values(std::vector<Expr> values) {
  values_ = std::move(values);
  return *this;
}

InsertBuilder& InsertBuilder::suffix(std::string text) {
  suffix_ = std::move(text);
  return *this;
}

util::Result<Built> InsertBuilder::toSql() const {
  if (table_.empty())
    return util::Error::New("insert statements must name a table");
  if (values_.empty())
    return util::Error::New("insert statements must have at least one value");
  // Leaving the columns out is allowed; the values then follow the table's own column order.
  if (!columns_.empty() && columns_.size() != values_.size())
    return util::Error::New("insert statement has " + std::to_string(columns_.size()) +
                            " columns but " + std::to_string(values_.size()) + " values");
  Assembler out;
  out.text("INSERT INTO ");
  out.text(table_);
  if (!columns_.empty()) {
    out.text(" (");
    out.list(columns_, ", ", [&](const std::string& column) { out.text(column); });
    out.text(")");
  }
  out.text(" VALUES (");
  out.list(values_, ", ", [&](const Expr& value) { out.expr(value); });
  out.text(")");
  if (!suffix_.empty()) {
    out.text(" ");
    out.text(suffix_);
  }
  return out.finish();
}

SelectBuilder& SelectBuilder::from(std::string table) {
  from_ = std::move(table);
  return *this;
}

SelectBuilder& SelectBuilder::join(std::string clause) {
  joins_.push_back(std::move(clause));
  return *this;
}

// Conditions add up over calls and are joined without parentheses, so one with an OR at its top
// level must bring its own.
SelectBuilder& SelectBuilder::where(Expr condition) {
  where_.push_back(std::move(condition));
  return *this;
}

SelectBuilder& SelectBuilder::orderBy(std::string clause) {
  orderBy_.push_back(std::move(clause));
  return *this;
}

util::Result<Built> SelectBuilder::toSql() const {
  if (columns_.empty())
    return util::Error::New("select statements must have at least one result column");
  Assembler out;
  out.text("SELECT ");
  out.list(columns_, ", ", [&](const std::string& column) { out.text(column); });
  if (!from_.empty()) {
    out.text(" FROM ");
    out.text(from_);
  }
  for (const std::string& clause : joins_) {
    out.text(" JOIN ");
    out.text(clause);
  }
  if (!where_.empty()) {
    out.text(" WHERE ");
    out.list(where_, " AND ", [&](const Expr& condition) { out.expr(condition); });
  }
  if (!orderBy_.empty()) {
    out.text(" ORDER BY ");
    out.list(orderBy_, ", ", [&](const std::string& clause) { out.text(clause); });
  }
  return out.finish();
}

UpdateBuilder& UpdateBuilder::set(std::string column, Expr value) {
  set_.emplace_back(std::move(column), std::move(value));
  return *this;
}

UpdateBuilder& UpdateBuilder::where(Expr condition) {
  where_.push_back(std::move(condition));
  return *this;
}

util::Result<Built> UpdateBuilder::toSql() const {
  if (table_.empty())
    return util::Error::New("update statements must name a table");
  if (set_.empty())
    return util::Error::New("update statements must set at least one column");
  Assembler out;
  out.text("UPDATE ");
  out.text(table_);
  out.text(" SET ");
  // The assigned values are numbered before those of the conditions: two assignments and one
  // condition take $1, $2 and then $3.
  out.list(set_, ", ", [&](const std::pair<std::string, Expr>& assignment) {
    out.text(assignment.first);
    out.text(" = ");
    out.expr(assignment.second);
  });
  // Without a condition the clause is left out, and the statement then covers every row of the
  // table.
  if (!where_.empty()) {
    out.text(" WHERE ");
    out.list(where_, " AND ", [&](const Expr& condition) { out.expr(condition); });
  }
  return out.finish();
}

}  // namespace quorvia::store
