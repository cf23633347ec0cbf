/*
 * Escapes text in one forward pass that appends to the caller's string. Each round copies a run of
 * plain ASCII whole, then decodes the one code point that stopped the run and picks its form.
 * Decoding failure is tested first, so the later branches see only valid code points.
 */
#include "util/escaped_text.hpp"

#include <utf8proc.h>

#include <cstdint>

#include "util/utf8.hpp"

namespace quorvia::util {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Highest digit first, padded with zeros: 0x1b with two digits takes shift 4 for '1', then shift 0
// for 'b'.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isGraphic(char32_t code) {
  if (code < 0x80)
    return code >= 0x20 && code < 0x7F;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(code));
  // The range test relies on utf8proc's category order: unassigned comes before LU, while
  // separators, controls and format characters come after SO.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

bool isPlainAscii(char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

void appendControl(std::string& out, char32_t code) {
  switch (code) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (code < 0x20 || code == 0x7F) {
    out += "\\x";
    appendHex(out, code, 2);
  } else if (code < 0x10000) {
    out += "\\u";
    appendHex(out, code, 4);
  } else {
    out += "\\U";
    appendHex(out, code, 8);
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain ASCII, all there is in a usual request, go over in one piece.
    std::size_t plainEnd = i;
    while (plainEnd < text.size() && isPlainAscii(text[plainEnd]))
      ++plainEnd;
    out.append(text.substr(i, plainEnd - i));
    i = plainEnd;
    if (i == text.size())
      break;
    const char c = text[i];
    const CodePoint cp = decodeAt(text, i);
    if (!cp.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(c), 2);
    } else if (cp.value == '"' || cp.value == '\\') {
      out += '\\';
      out += c;
    } else if (isGraphic(cp.value)) {
      out.append(text.substr(i, cp.size));
    } else {
      appendControl(out, cp.value);
    }
    i += cp.size;
  }
}

}  // namespace quorvia::util
