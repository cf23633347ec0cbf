#include "util/json_string.hpp"
#include "util/utf8.hpp"

#include <array>
#include <cstdint>

namespace quorvia::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kHex = "0123456789abcdef";

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not valid UTF-8.
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
  const CodePoint cp = decodeAt(text, i);
  return cp.valid ? cp.size : 0;
}

// isPlainJsonByte as a table, so a run of plain bytes costs one look-up per byte.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> plain{};
  for (unsigned c = 0; c < 256; ++c)
    plain[c] = isPlainJsonByte(static_cast<unsigned char>(c));
  return plain;
}

constexpr std::array<bool, 256> kPlain = makePlainTable();

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size && kPlain[static_cast<unsigned char>(text[i])])
    ++i;
  if (i == size) {
    // Nothing to escape, as in most texts: the quotes and the text in one step.
    const std::size_t at = out.size();
    out.resize(at + size + 2);
    char* to = out.data() + at;
    to[0] = '"';
    text.copy(to + 1, size);
    to[size + 1] = '"';
    return;
  }
  out.reserve(out.size() + size + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes that go out as they are
  const auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < size) {
    while (i < size && kPlain[static_cast<unsigned char>(text[i])])
      ++i;
    if (i == size)
      break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendUnicodeEscape(out, c);
      }
      run = ++i;
      continue;
    }
    const std::size_t length = validSequenceLength(text, i);
    if (length == 0) {
      flush();
      out += kReplacement;
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      flush();
      appendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(text[i + 2]) & 1));
      i += length;
      run = i;
      continue;
    }
    i += length;
  }
  flush();
  out += '"';
}

}  // namespace quorvia::util
