/*
 * Decodes UTF-8 through utf8proc, one code point per call, and turns a failed decode into a
 * one-byte step so that a scan that adds size still advances.
 */
#include "util/utf8.hpp"

#include <utf8proc.h>

namespace quorvia::util {

CodePoint decodeAt(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + pos;
  utf8proc_int32_t value = -1;
  const utf8proc_ssize_t size =
      utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &value);
  if (size <= 0 || value < 0) {
    return CodePoint{kReplacementCharacter, 1, false};
  }
  return CodePoint{static_cast<char32_t>(value), static_cast<std::size_t>(size), true};
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  // Size is at least 1, so the loop ends; "a", a stray 0xFF and "b" count as 3.
  for (std::size_t pos = 0; pos < text.size(); pos += decodeAt(text, pos).size) {
    ++count;
  }
  return count;
}

}  // namespace quorvia::util
