/*
 * Builds the values a statement is sent with: they travel as text except for bytes(), which alone
 * sets the binary flag, while null() carries no value at all.
 */
#include "db/params.hpp"

#include "db/text_array.hpp"
#include "db/time_text.hpp"

namespace quorvia::db {

Param null() {
  return Param{std::nullopt, false};
}

Param text(std::string value) {
  return Param{std::move(value), false};
}

// The number travels as its decimal digits, so -5 is sent as the two characters "-5".
Param integer(std::int64_t value) {
  return Param{std::to_string(value), false};
}

Param boolean(bool value) {
  return Param{value ? "true" : "false", false};
}

Param bytes(std::string value) {
  return Param{std::move(value), true};
}

Param textArray(const std::optional<std::vector<std::string>>& values) {
  if (!values)
    return null();
  return Param{encodeTextArray(*values), false};
}

Param timestamp(std::chrono::system_clock::time_point at) {
  return Param{timestampText(at), false};
}

}  // namespace quorvia::db
