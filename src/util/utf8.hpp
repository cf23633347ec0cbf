#pragma once

#include <cstddef>
#include <string_view>

namespace quorvia::util {

// One code point decoded from UTF-8. A byte that does not start a well-formed sequence (stray
// continuation byte, truncated or overlong sequence, surrogate, value above U+10FFFF) decodes as
// U+FFFD with size 1 and valid false, so every byte of any text is accounted for exactly once.
struct CodePoint {
  char32_t value;
  std::size_t size;
  bool valid;
};

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Decodes the code point that starts at byte pos of text; pos must be less than text.size().
CodePoint decodeAt(std::string_view text, std::size_t pos);

// The number of code points of text, each invalid byte counting as one.
std::size_t codePointCount(std::string_view text);

}  // namespace quorvia::util
