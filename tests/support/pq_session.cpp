/*
 * Opens libpq sessions and runs parameterised statements, turning libpq's failures into a null
 * pointer plus a text. The error string is written only on failure, so judge by the returned
 * pointer, not by what the string holds.
 */
#include "support/pq_session.hpp"

namespace quorvia::testing {
namespace {

void ignoreNotice(void*, const char*) {}

}  // namespace

std::string trimmedPgMessage(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

PGconn* connectTo(const std::string& url, std::string& error) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    error = "cannot connect to " + url + ": " + trimmedPgMessage(PQerrorMessage(conn));
    // PQconnectdb hands back an object even for a failed connection, so it is freed here, after
    // its message has been copied.
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return conn;
}

PgResultPtr execWithParams(PGconn* conn, const std::string& statement,
                           const std::vector<std::string>& params, std::string& error) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params)
    values.push_back(p.c_str());
  PgResultPtr result(PQexecParams(conn, statement.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // When libpq could not even make a result object, the reason is found on the connection
    // instead.
    error = statement + ": " +
            trimmedPgMessage(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn));
    return nullptr;
  }
  return result;
}

}  // namespace quorvia::testing
