#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::util {

// Base64 of RFC 4648: the standard alphabet with "=" padding (section 4) and the URL-safe
// alphabet without padding (section 5, as tokens use it).

std::string base64Encode(std::string_view data);
std::string base64UrlEncode(std::string_view data);

// Strict decoding: only characters of the alphabet, the length a multiple of four, padding
// only at the end and only as much as the last group needs, and the unused bits of the last
// character zero (so every text decodes to one value and every value has one text). No value
// for anything else; when errorOffset is given it receives the offset of the first byte that
// made the text invalid.
std::optional<std::string> base64Decode(std::string_view text, std::size_t* errorOffset = nullptr);

// The URL alphabet without padding: "=" anywhere is refused, as is a length that leaves a
// single character in the last group. The same strictness otherwise.
std::optional<std::string> base64UrlDecode(std::string_view text,
                                           std::size_t* errorOffset = nullptr);

// base64UrlDecode into out, whose memory is reused (its content is replaced); false for a text
// base64UrlDecode refuses, out then holding nothing of use.
bool base64UrlDecodeInto(std::string_view text, std::string& out);

}  // namespace quorvia::util
