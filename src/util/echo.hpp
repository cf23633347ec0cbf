#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvia::util {

// The most bytes of client text that a reply or a log line repeats. A field name, a value, a
// path or a header of a megabyte would otherwise make a reply and a log line of a megabyte each.
inline constexpr std::size_t kEchoLimit = 256;
// Follows client text that was cut.
inline constexpr std::string_view kEchoCutMark = "...";

// The part of text that is repeated: all of it up to kEchoLimit bytes, otherwise its first
// bytes up to that bound, ending on a code point boundary so the cut does not make a character
// invalid.
std::string_view echoHead(std::string_view text);

// kEchoCutMark when echoHead(text) cuts something, otherwise empty.
std::string_view echoTail(std::string_view text);

// echoHead(text) followed by echoTail(text): client text as a reply or a log line repeats it.
std::string echoed(std::string_view text);

}  // namespace quorvia::util
