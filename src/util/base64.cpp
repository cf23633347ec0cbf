/*
 * Turns bytes into base64 text and back for two alphabets, with one encoder and one decoder core
 * that take the alphabet or its reverse table as an argument. Padded decoding first separates and
 * checks the "=" characters, while URL decoding hands over the full length, so a "=" there meets
 * the table as an invalid character. Both end in decodeInto, which works through whole groups of
 * four and then a shorter last group. A refusal travels back as false or an empty optional, its
 * offset stored through fail. The only shared state is constant tables.
 */
#include "util/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorvia::util {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable table{};
  // Zero is the value of 'A', so entries left at zero would let foreign bytes decode as 'A'.
  for (auto& entry : table)
    entry = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = makeTable(kStandard);
constexpr DecodeTable kUrlTable = makeTable(kUrl);

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  const std::size_t whole = data.size() / 3 * 3;
  const std::size_t rest = data.size() - whole;
  // Unpadded, one leftover byte needs two characters and two need three; padding makes it four.
  // Five bytes give 4 + 4 = 8 characters padded, 7 unpadded.
  const std::size_t tail = rest == 0 ? 0 : pad ? 4 : rest + 1;
  std::string out(whole / 3 * 4 + tail, '=');
  char* to = out.data();
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
  // neighbours in the group.
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at]));
  };
  for (std::size_t i = 0; i < whole; i += 3) {
    // "Man" becomes 0x4D616E, which splits into 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *to++ = alphabet[group >> 18 & 0x3F];
    *to++ = alphabet[group >> 12 & 0x3F];
    *to++ = alphabet[group >> 6 & 0x3F];
    *to++ = alphabet[group & 0x3F];
  }
  // The padding, where wanted, is already in place behind the last group's characters.
  if (rest == 1) {
    // The second character ends in four zero bits, which decodeInto insists on: "M" gives 19 and
    // 16, "TQ".
    const std::uint32_t group = byte(whole) << 16;
    *to++ = alphabet[group >> 18 & 0x3F];
    *to = alphabet[group >> 12 & 0x3F];
  } else if (rest == 2) {
    const std::uint32_t group = byte(whole) << 16 | byte(whole + 1) << 8;
    *to++ = alphabet[group >> 18 & 0x3F];
    *to++ = alphabet[group >> 12 & 0x3F];
    *to = alphabet[group >> 6 & 0x3F];
  }
  return out;
}

// Returns false in every case, so a caller can record the offset and refuse in one statement; a
// null errorOffset is accepted.
bool fail(std::size_t offset, std::size_t* errorOffset) {
  if (errorOffset)
    *errorOffset = offset;
  return false;
}

// Decodes the characters of text before dataEnd (the padding, if any, follows them) into out,
// which is sized once and written in place.
bool decodeInto(std::string_view text, std::size_t dataEnd, const DecodeTable& table,
                std::size_t* errorOffset, std::string& out) {
  const std::size_t whole = dataEnd / 4 * 4;
  const std::size_t rest = dataEnd - whole;
  // A single character cannot stand alone; any invalid character before it is named first.
  const std::size_t tailBytes = rest == 2 ? 1 : rest == 3 ? 2 : 0;
  // Seven characters give 3 + 2 = 5 bytes. A refusal further down leaves out at this size,
  // possibly partly written.
  out.resize(whole / 4 * 3 + tailBytes);
  char* to = out.data();
  const auto value = [&](std::size_t at) { return table[static_cast<unsigned char>(text[at])]; };
  const auto firstInvalid = [&](std::size_t from, std::size_t end) {
    for (std::size_t i = from; i < end; ++i) {
      if (value(i) == kInvalid)
        return fail(i, errorOffset);
    }
    return true;
  };
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint8_t a = value(i);
    const std::uint8_t b = value(i + 1);
    const std::uint8_t c = value(i + 2);
    const std::uint8_t d = value(i + 3);
    // Valid values are below 64, the invalid mark is 0xFF.
    if (((a | b | c | d) & 0xC0) != 0)
      return firstInvalid(i, i + 4);
    const std::uint32_t bits =
        std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | std::uint32_t{d};
    *to++ = static_cast<char>(bits >> 16 & 0xFF);
    *to++ = static_cast<char>(bits >> 8 & 0xFF);
    *to++ = static_cast<char>(bits & 0xFF);
  }
  // Must pass before the tail is combined, since 0xFF is wider than six bits and would spill into
  // the neighbouring value.
  if (!firstInvalid(whole, dataEnd))
    return false;
  // A last group of two or three characters carries one or two bytes; its unused low bits must
  // be zero.
  std::uint32_t bits = 0;
  for (std::size_t i = whole; i < dataEnd; ++i)
    bits = bits << 6 | value(i);
  if (rest == 1)
    return fail(dataEnd - 1, errorOffset);
  // Twelve bits hold one byte above four unused ones: "TQ" gives 0x4D0 and so 0x4D, while "TR"
  // leaves 1 in the low bits and is refused at its second character.
  if (rest == 2) {
    if ((bits & 0x0F) != 0)
      return fail(dataEnd - 1, errorOffset);
    *to = static_cast<char>(bits >> 4 & 0xFF);
  } else if (rest == 3) {
    // Eighteen bits hold two bytes above two unused ones.
    if ((bits & 0x03) != 0)
      return fail(dataEnd - 1, errorOffset);
    *to++ = static_cast<char>(bits >> 10 & 0xFF);
    *to = static_cast<char>(bits >> 2 & 0xFF);
  }
  return true;
}

std::optional<std::string> decode(std::string_view text, std::size_t dataEnd,
                                  const DecodeTable& table, std::size_t* errorOffset) {
  std::string out;
  if (!decodeInto(text, dataEnd, table, errorOffset, out))
    return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(std::string_view data) {
  return encode(data, kStandard, true);
}

std::string base64UrlEncode(std::string_view data) {
  return encode(data, kUrl, false);
}

std::optional<std::string> base64Decode(std::string_view text, std::size_t* errorOffset) {
  // The data characters run up to the first "="; only padding may follow them.
  const std::size_t dataEnd = std::min(text.find('='), text.size());
  for (std::size_t i = dataEnd; i < text.size(); ++i) {
    if (text[i] != '=') {
      fail(i, errorOffset);
      return std::nullopt;
    }
  }
  const std::size_t padding = text.size() - dataEnd;
  const std::size_t lastGroup = dataEnd % 4;
  // Padding completes a group of two or three characters; without it the groups are whole.
  const bool wellPadded = (padding == 0 && lastGroup == 0) || (padding == 1 && lastGroup == 3) ||
                          (padding == 2 && lastGroup == 2);
  // An invalid data character takes precedence over the padding error in the reported offset.
  if (!wellPadded) {
    for (std::size_t i = 0; i < dataEnd; ++i) {
      if (kStandardTable[static_cast<unsigned char>(text[i])] == kInvalid) {
        fail(i, errorOffset);
        return std::nullopt;
      }
    }
    // Points at the start of the incomplete group, 4 for "TWFuTQ=", or at the first "=" when the
    // groups are whole, as in "TWFu=".
    fail(dataEnd - lastGroup, errorOffset);
    return std::nullopt;
  }
  return decode(text, dataEnd, kStandardTable, errorOffset);
}

std::optional<std::string> base64UrlDecode(std::string_view text, std::size_t* errorOffset) {
  return decode(text, text.size(), kUrlTable, errorOffset);
}

// text must not view out's own memory, because out is resized and overwritten while text is still
// being read.
bool base64UrlDecodeInto(std::string_view text, std::string& out) {
  return decodeInto(text, text.size(), kUrlTable, nullptr, out);
}

}  // namespace quorvia::util
