#pragma once

#include <string>
#include <string_view>

namespace quorvia::util {

// Appends text as a quoted JSON string. Safe for embedding in HTML: "<", ">" and "&" become
// \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and every byte sequence that is not
// valid UTF-8 becomes U+FFFD, so any input yields valid JSON.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace quorvia::util
