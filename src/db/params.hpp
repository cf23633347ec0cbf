#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::db {

// One statement parameter as libpq sends it: SQL NULL, or a value in PostgreSQL's text form, or
// raw bytes (binary form, for bytea). The server infers each parameter's type from the statement.
struct Param {
  std::optional<std::string> value;  // nullopt: SQL NULL
  bool binary = false;
};
using Params = std::vector<Param>;

// Named makers, so that a bool, an integer and a text never convert into each other by accident.
Param null();
Param text(std::string value);
Param integer(std::int64_t value);
Param boolean(bool value);
// Bytes for a bytea column, sent unchanged.
Param bytes(std::string value);
// A text[] value; nullopt is SQL NULL, an empty list the empty array.
Param textArray(const std::optional<std::vector<std::string>>& values);
// A timestamptz value: the moment in UTC with microseconds.
Param timestamp(std::chrono::system_clock::time_point at);

}  // namespace quorvia::db
