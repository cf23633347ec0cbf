#pragma once

#include <string>

namespace quorvia::db {

// Whether libpq reads addr as a connection string (a postgres:// URL or key=value pairs). Says
// nothing about whether a server answers there.
bool isConnectionString(const std::string& addr);

}  // namespace quorvia::db
