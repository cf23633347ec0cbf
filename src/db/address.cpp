#include "db/address.hpp"

#include <libpq-fe.h>

namespace quorvia::db {

bool isConnectionString(const std::string& addr) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(addr.c_str(), &error);
  // libpq's reason quotes the text, password included, so it is not passed on.
  PQfreemem(error);
  if (options == nullptr)
    return false;
  PQconninfoFree(options);
  return true;
}

}  // namespace quorvia::db
