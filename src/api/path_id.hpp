#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace quorvia::api {

// A path parameter read as a base-10 signed 64-bit integer with an optional sign. The error
// names the text and the reason: `parsing "abc": invalid syntax` or
// `parsing "99999999999999999999": value out of range`.
util::Result<std::int64_t> parseID(std::string_view text);

}  // namespace quorvia::api
