#pragma once

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstddef>
#include <string_view>

namespace quorvia::http {

// The longest header or trailer field line, its CRLF included. The parser keeps a field's name
// and value at 16-bit offsets and throws on a longer one; a line past this is refused as a
// header over its limit before the parser sees it.
inline constexpr std::size_t kLongestFieldLine = 65535;

// The longest chunk-size line, its extensions and CRLF included. The size itself is at most
// 16 hex digits and nothing here reads extensions; the few that clients send are short, and
// 4 KiB leaves them ample room while a connection that streams an endless line is refused
// after its first read.
inline constexpr std::size_t kLongestChunkLine = 4096;

// Checks what the parser of a chunked body is about to parse after it asked for more bytes: the
// CRLF that ends the previous chunk's data, if any, then a chunk-size line, complete or not;
// after the last chunk's line, the trailer section so far (chunk data after another line is
// not looked at). A size line
// over its bound is bad_chunk (400); a trailer section of more than sectionLimit bytes, more
// than fieldLimit fields or a field line over kLongestFieldLine is header_limit (431), the
// header's own limits.
inline boost::beast::error_code checkUnendedChunkText(std::string_view pending,
                                                      std::size_t sectionLimit,
                                                      std::size_t fieldLimit) {
  namespace bhttp = boost::beast::http;
  constexpr std::size_t kLeadingCrlf = 2;
  // A size line is at least "0\r\n", so its line feed is at index 2 or later, past the line feed
  // of a leading CRLF.
  const std::size_t sizeLineEnd = pending.find('\n', std::min(kLeadingCrlf, pending.size()));
  if (sizeLineEnd == std::string_view::npos)
    return pending.size() > kLongestChunkLine + kLeadingCrlf ? bhttp::error::bad_chunk
                                                             : boost::beast::error_code();
  if (sizeLineEnd + 1 > kLongestChunkLine + kLeadingCrlf)
    return bhttp::error::bad_chunk;
  // Past a complete size line comes chunk data, unless the size is zero: then the trailer
  // section follows.
  std::size_t digit = pending.starts_with("\r\n") ? kLeadingCrlf : 0;
  for (; digit < sizeLineEnd && std::isxdigit(static_cast<unsigned char>(pending[digit])) != 0;
       ++digit) {
    if (pending[digit] != '0')
      return {};
  }
  const std::string_view trailer = pending.substr(sizeLineEnd + 1);
  if (trailer.size() > sectionLimit)
    return bhttp::error::header_limit;
  std::size_t lineStart = 0;
  std::size_t fields = 0;
  for (;;) {
    const std::size_t feed = trailer.find('\n', lineStart);
    const std::size_t lineEnd = feed == std::string_view::npos ? trailer.size() : feed + 1;
    if (lineEnd - lineStart > kLongestFieldLine)
      return bhttp::error::header_limit;
    if (feed == std::string_view::npos || trailer.substr(lineStart, lineEnd - lineStart) == "\r\n")
      return {};  // not ended yet, or ended by its blank line
    if (++fields > fieldLimit)
      return bhttp::error::header_limit;
    lineStart = lineEnd;
  }
}

}  // namespace quorvia::http
