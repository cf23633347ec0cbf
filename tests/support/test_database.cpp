/*
 * Creates a PostgreSQL database per object by cloning a template, runs statements in it and drops
 * it at the end. Creating and dropping go through adminExec, which opens a short-lived admin
 * connection each time, while run keeps one connection to the new database for exec, query and
 * queryValue. name_ and url_ are set together, after a successful create, so empty values mark an
 * object without a database.
 */
#include "support/test_database.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/failure.hpp"
#include "support/test_servers.hpp"

namespace quorvia::testing {
namespace {

constexpr const char* kObjectInUse = "55006";
constexpr const char* kDuplicateDatabase = "42P04";
// CREATE DATABASE fails while another session is connected to the template; that session
// (for example a schema check of the fixture) goes away soon, so creation is retried.
constexpr int kCreateAttempts = 50;
// With 50 attempts, the pauses add up to about five seconds before the constructor gives up.
constexpr auto kCreateRetryPause = std::chrono::milliseconds(100);

// The admin URL with its database replaced by name.
std::string urlWithDatabase(const std::string& adminUrl, const std::string& name) {
  // The search for the path starts behind "://", whose slashes would otherwise be taken for it.
  // The query part is kept: with the name qt_7_0, "/postgres?sslmode=disable" becomes
  // "/qt_7_0?sslmode=disable".
  const auto scheme = adminUrl.find("://");
  const auto pathStart = adminUrl.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathStart == std::string::npos)
    return adminUrl + "/" + name;
  const auto queryStart = adminUrl.find('?', pathStart);
  return adminUrl.substr(0, pathStart) + "/" + name +
         (queryStart == std::string::npos ? "" : adminUrl.substr(queryStart));
}

// Runs sql on a fresh admin connection; gives back the SQLSTATE of a failure ("" on success)
// and the error text in error.
std::string adminExec(const std::string& sql, std::string& error) {
  PGconn* conn = connectTo(testServers().pgUrl, error);
  // Without a connection there is no result to take a SQLSTATE from, so the class code for
  // connection errors is returned; the constructor does not retry on it.
  if (!conn)
    return "08000";
  PGresult* result = PQexec(conn, sql.c_str());
  std::string state;
  if (PQresultStatus(result) != PGRES_COMMAND_OK) {
    // The field is null for errors that libpq raises itself, such as a lost connection. The
    // fallback must not be empty, because callers read "" as success.
    const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    state = code ? code : "XX000";
    error = sql + ": " + trimmedPgMessage(PQresultErrorMessage(result));
  }
  PQclear(result);
  PQfinish(conn);
  return state;
}

// CREATE and DROP DATABASE take no $1 parameters, so names go into the statement text, with inner
// quotes doubled: a"b becomes "a""b".
std::string quotedIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

TestDatabase::TestDatabase(Schema schema) {
  // Shared by all objects of the process and atomic, so concurrent constructors get different
  // names: process 812 makes qt_812_0, then qt_812_1.
  static std::atomic<int> counter{0};
  const TestServers& servers = testServers();
  if (servers.pgUrl.empty())
    return;  // testServers() has recorded why
  const std::string name =
      "qt_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
  const std::string create =
      "CREATE DATABASE " + quotedIdentifier(name) + " TEMPLATE " +
      (schema == Schema::empty ? "template0" : quotedIdentifier(servers.pgTemplate));
  std::string error;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string state = adminExec(create, error);
    if (state.empty()) {
      name_ = name;
      url_ = urlWithDatabase(servers.pgUrl, name_);
      return;
    }
    if (state == kDuplicateDatabase) {
      // Left over by an earlier run whose process had the same id.
      adminExec("DROP DATABASE IF EXISTS " + quotedIdentifier(name) + " WITH (FORCE)", error);
      // Retries without a pause but uses up an attempt, so a database that cannot be dropped does
      // not loop forever.
      continue;
    }
    if (state != kObjectInUse)
      break;
    std::this_thread::sleep_for(kCreateRetryPause);
  }
  reportFailure("TestDatabase: " + error);
}

TestDatabase::~TestDatabase() {
  // Closes this object's own session before the drop; WITH (FORCE) then ends other sessions still
  // connected, which would otherwise make the drop fail.
  conn_.reset();
  if (name_.empty())
    return;
  std::string error;
  if (!adminExec("DROP DATABASE IF EXISTS " + quotedIdentifier(name_) + " WITH (FORCE)", error)
           .empty())
    reportFailure("TestDatabase: " + error);
}

TestDatabase::ResultPtr TestDatabase::run(std::string_view sql,
                                          const std::vector<std::string>& params) {
  const std::string statement(sql);
  if (!ok()) {
    reportFailure("TestDatabase: no database for " + statement);
    return nullptr;
  }
  if (!conn_) {
    std::string error;
    conn_.reset(connectTo(url_, error));
    if (!conn_) {
      reportFailure("TestDatabase: " + error);
      return nullptr;
    }
  }
  std::string error;
  ResultPtr result = execWithParams(conn_.get(), statement, params, error);
  if (!result)
    reportFailure("TestDatabase: " + error);
  return result;
}

bool TestDatabase::exec(std::string_view sql, const std::vector<std::string>& params) {
  return run(sql, params) != nullptr;
}

std::vector<Row> TestDatabase::query(std::string_view sql, const std::vector<std::string>& params) {
  std::vector<Row> rows;
  const ResultPtr result = run(sql, params);
  if (!result)
    return rows;
  const int rowCount = PQntuples(result.get());
  const int columnCount = PQnfields(result.get());
  rows.reserve(static_cast<std::size_t>(rowCount));
  for (int r = 0; r < rowCount; ++r) {
    Row& row = rows.emplace_back();
    for (int c = 0; c < columnCount; ++c) {
      if (PQgetisnull(result.get(), r, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                     static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
    }
  }
  return rows;
}

std::optional<std::string> TestDatabase::queryValue(std::string_view sql,
                                                    const std::vector<std::string>& params) {
  std::vector<Row> rows = query(sql, params);
  // A failed query and one without rows both arrive here as an empty vector; a NULL is already
  // nullopt in its Row.
  if (rows.empty() || rows.front().empty())
    return std::nullopt;
  return std::move(rows.front().front());
}

}  // namespace quorvia::testing
