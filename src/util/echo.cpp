#include "util/echo.hpp"

namespace quorvia::util {
namespace {

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest a UTF-8 sequence gets.
constexpr std::size_t kMaxSequenceBytes = 4;

}  // namespace

std::string_view echoHead(std::string_view text) {
  if (text.size() <= kEchoLimit)
    return text;
  std::size_t end = kEchoLimit;
  // Back to the start of the sequence that the bound would split; a run of stray continuation
  // bytes longer than any sequence is cut where the bound falls.
  for (std::size_t back = 0; back + 1 < kMaxSequenceBytes && isContinuationByte(text[end]); ++back)
    --end;
  if (isContinuationByte(text[end]))
    end = kEchoLimit;
  return text.substr(0, end);
}

std::string_view echoTail(std::string_view text) {
  return text.size() > kEchoLimit ? kEchoCutMark : std::string_view{};
}

std::string echoed(std::string_view text) {
  std::string out(echoHead(text));
  out += echoTail(text);
  return out;
}

}  // namespace quorvia::util
