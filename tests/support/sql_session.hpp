#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/pq_session.hpp"

namespace quorvia::testing {

// A libpq session of the test's own to any database URL, for statements beside those of a
// TestDatabase: a second session that watches pg_stat_activity while the first holds a lock,
// or the database of an OwnPostgres cluster. Connects on first use and again after the server
// closed the session. Failures are recorded as test failures unless the call says otherwise.
class SqlSession {
 public:
  explicit SqlSession(std::string url) : url_(std::move(url)) {}

  // Runs one statement, parameters as $1, $2, ... texts. False (and a test failure) on error.
  bool exec(std::string_view sql, const std::vector<std::string>& params = {});
  // The first column of the first row; nullopt when there is none, it is NULL or the query
  // fails (a test failure then).
  std::optional<std::string> queryValue(std::string_view sql,
                                        const std::vector<std::string>& params = {});
  // exec without recording a failure: for polling a server that may not be up yet.
  bool tryExec(std::string_view sql);

  const std::string& url() const noexcept { return url_; }

 private:
  using ResultPtr = PgResultPtr;

  // The result of a successful statement; otherwise nullptr and the reason in error.
  ResultPtr run(std::string_view sql, const std::vector<std::string>& params, std::string& error);

  std::string url_;
  PgConnPtr conn_;
};

}  // namespace quorvia::testing
