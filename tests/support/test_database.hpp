#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/pq_session.hpp"

namespace quorvia::testing {

// One row of a query result; NULL is nullopt.
using Row = std::vector<std::optional<std::string>>;

// A database of its own for one test: created from the schema template of the test cluster (or
// empty, without even schema_migrations, for tests of the migrations themselves) with a name
// unique in the cluster (qt_<pid>_<counter>) and dropped, connections and all, on destruction.
// Failures are recorded as test failures; ok() tells whether the database exists.
class TestDatabase {
 public:
  enum class Schema { migrated, empty };

  explicit TestDatabase(Schema schema = Schema::migrated);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool ok() const noexcept { return !url_.empty(); }
  const std::string& name() const noexcept { return name_; }
  // postgres://postgres@127.0.0.1:PORT/<name>?sslmode=disable, the value for the server's
  // database setting.
  const std::string& url() const noexcept { return url_; }

  // Runs one statement, parameters as $1, $2, ... texts. False (and a test failure) on error.
  bool exec(std::string_view sql, const std::vector<std::string>& params = {});
  // All rows of a query; empty (and a test failure) on error.
  std::vector<Row> query(std::string_view sql, const std::vector<std::string>& params = {});
  // The first column of the first row; nullopt when there is no row, the value is NULL or the
  // query fails (then a test failure is recorded too).
  std::optional<std::string> queryValue(std::string_view sql,
                                        const std::vector<std::string>& params = {});

 private:
  using ResultPtr = PgResultPtr;
  using ConnPtr = PgConnPtr;

  ResultPtr run(std::string_view sql, const std::vector<std::string>& params);

  std::string name_;
  std::string url_;
  ConnPtr conn_;  // to this database, opened on first use
};

}  // namespace quorvia::testing
