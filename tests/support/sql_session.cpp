#include "support/sql_session.hpp"

#include "support/failure.hpp"

namespace quorvia::testing {
namespace {

void ignoreNotice(void*, const char*) {}

std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace

SqlSession::ResultPtr SqlSession::run(std::string_view sql, const std::vector<std::string>& params,
                                      std::string& error) {
  const std::string statement(sql);
  if (conn_ && PQstatus(conn_.get()) != CONNECTION_OK)
    conn_.reset();
  if (!conn_) {
    conn_.reset(PQconnectdb(url_.c_str()));
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      error = "cannot connect to " + url_ + ": " + trimmed(PQerrorMessage(conn_.get()));
      conn_.reset();
      return nullptr;
    }
    PQsetNoticeProcessor(conn_.get(), ignoreNotice, nullptr);
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params)
    values.push_back(p.c_str());
  ResultPtr result(PQexecParams(conn_.get(), statement.c_str(), static_cast<int>(values.size()),
                                nullptr, values.data(), nullptr, nullptr, 0));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    error = statement + ": " +
            trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_.get()));
    return nullptr;
  }
  return result;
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
