#pragma once

#include <string>
#include <string_view>

namespace quorvia::util {

// Appends text as a quoted JSON string. Safe for embedding in HTML: "<", ">" and "&" become
// \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and every byte sequence that is not
// valid UTF-8 becomes U+FFFD, so any input yields valid JSON.
void appendJsonString(std::string& out, std::string_view text);

// Whether appendJsonString writes byte c as it stands: printable ASCII but for the quote, the
// backslash and the three HTML-sensitive characters.
constexpr bool isPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Whether appendJsonString writes text as it stands between the quotes.
constexpr bool isPlainJsonText(std::string_view text) {
  for (const char c : text) {
    if (!isPlainJsonByte(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

}  // namespace quorvia::util
