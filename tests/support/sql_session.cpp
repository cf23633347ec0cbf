/*
 * Runs single SQL statements over one libpq connection that is opened on demand and kept between
 * calls. exec, tryExec and queryValue all go through run, which gives back a null result and fills
 * error on failure; only exec and queryValue turn that into a recorded test failure.
 */
#include "support/sql_session.hpp"

#include "support/failure.hpp"

namespace quorvia::testing {

SqlSession::ResultPtr SqlSession::run(std::string_view sql, const std::vector<std::string>& params,
                                      std::string& error) {
  const std::string statement(sql);
  // PQstatus reports the state libpq last saw and does not probe the server, so the statement that
  // discovers a closed session still fails and the next call reconnects.
  if (conn_ && PQstatus(conn_.get()) != CONNECTION_OK)
    conn_.reset();
  if (!conn_) {
    conn_.reset(connectTo(url_, error));
    if (!conn_)
      return nullptr;
  }
  return execWithParams(conn_.get(), statement, params, error);
}

bool SqlSession::exec(std::string_view sql, const std::vector<std::string>& params) {
  std::string error;
  if (run(sql, params, error))
    return true;
  reportFailure("SqlSession: " + error);
  return false;
}

bool SqlSession::tryExec(std::string_view sql) {
  std::string error;
  return run(sql, {}, error) != nullptr;
}

std::optional<std::string> SqlSession::queryValue(std::string_view sql,
                                                  const std::vector<std::string>& params) {
  std::string error;
  const ResultPtr result = run(sql, params, error);
  if (!result) {
    reportFailure("SqlSession: " + error);
    return std::nullopt;
  }
  if (PQntuples(result.get()) == 0 || PQnfields(result.get()) == 0 ||
      PQgetisnull(result.get(), 0, 0))
    return std::nullopt;
  return std::string(PQgetvalue(result.get(), 0, 0),
                     static_cast<std::size_t>(PQgetlength(result.get(), 0, 0)));
}

}  // namespace quorvia::testing
