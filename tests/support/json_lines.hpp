#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace quorvia::testing {

// The lines of text that are JSON objects, parsed, in order; other lines (plain diagnostics,
// partial last lines) are skipped. For assertions on structured log output.
std::vector<boost::json::object> jsonLines(std::string_view text);

// text parsed as one JSON document, or nullopt when it is not valid JSON.
std::optional<boost::json::value> parseJson(std::string_view text);

}  // namespace quorvia::testing
