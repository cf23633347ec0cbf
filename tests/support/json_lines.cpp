/*
 * Splits text at newlines and keeps the lines that parse as JSON objects. An empty line fails to
 * parse and is skipped like other text.
 */
#include "support/json_lines.hpp"

#include <boost/json/parse.hpp>

namespace quorvia::testing {

std::vector<boost::json::object> jsonLines(std::string_view text) {
  std::vector<boost::json::object> objects;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed, and then the empty rest ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (std::optional<boost::json::value> value = parseJson(line); value && value->is_object())
      objects.push_back(std::move(value->as_object()));
  }
  return objects;
}

std::optional<boost::json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad input through ec instead of throwing.
  boost::json::value value = boost::json::parse(text, ec);
  if (ec)
    return std::nullopt;
  return value;
}

}  // namespace quorvia::testing
