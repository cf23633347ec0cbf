#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvia::testing {

// The libpq pieces that the tests' own database sessions share.
struct PgConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// A libpq message without its trailing newline.
std::string trimmedPgMessage(const char* message);

// A session to url with notices silenced; nullptr and the reason in error when it fails.
PGconn* connectTo(const std::string& url, std::string& error);

// Runs statement with parameters as $1, $2, ... texts. The result of a successful statement;
// otherwise nullptr and "<statement>: <message>" in error.
PgResultPtr execWithParams(PGconn* conn, const std::string& statement,
                           const std::vector<std::string>& params, std::string& error);

}  // namespace quorvia::testing
