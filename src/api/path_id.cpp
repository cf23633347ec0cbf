/*
 * Turns text into a signed 64-bit id, checking the syntax by hand first so that the conversion can
 * fail only on range.
 */
#include "api/path_id.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "util/echo.hpp"

namespace quorvia::api {

util::Result<std::int64_t> parseID(std::string_view text) {
  const auto failure = [text](std::string_view reason) {
    return util::Error::New("parsing \"" + util::echoed(text) + "\": " + std::string(reason));
  };
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    digits.remove_prefix(1);
  // Refuses "", "+" and "-" too, so text.front() below has a character to read.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return failure("invalid syntax");
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = text.front() == '-' ? text : digits;
  std::int64_t value = 0;
  // For example, 9223372036854775808 is out of range while -9223372036854775808 still fits.
  const auto [end, status] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (status != std::errc{} || end != number.data() + number.size())
    return failure("value out of range");
  return value;
}

}  // namespace quorvia::api
