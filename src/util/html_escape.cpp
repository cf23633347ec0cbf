/*
 * Escapes in one pass over the input, so the ampersands it writes are not escaped again, but text
 * that was already escaped is: &lt; becomes &amp;lt;.
 */
#include "util/html_escape.hpp"

namespace quorvia::util {

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string htmlEscaped(std::string_view text) {
  std::string out;
  // A lower bound: each replacement makes the result longer.
  out.reserve(text.size());
  appendHtmlEscaped(out, text);
  return out;
}

}  // namespace quorvia::util
