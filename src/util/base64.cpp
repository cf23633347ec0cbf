/*
 * Turns bytes into Base64 text and back for two alphabets that differ only in their last two
 * characters. One encoder serves both, its arguments choosing alphabet and padding; decoding looks
 * each character up in a reverse table built at compile time. The standard decoder settles padding
 * and length before it hands on the data characters. The URL decoder hands on its whole text, so a
 * "=" there fails the table lookup.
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

// Cannot collide with a real entry, since those run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable table{};
  // Zero is the value of 'A', so entries left at zero would let foreign characters decode as 'A'.
  for (auto& entry : table)
    entry = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = makeTable(kStandard);
constexpr DecodeTable kUrlTable = makeTable(kUrl);

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Exact with padding, an upper bound without: 4 bytes reserve 8, while unpadded output takes 6.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps a byte above 0x7F from sign-extending over its neighbours in
  // the group.
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at]));
  };
  // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += alphabet[group >> 6 & 0x3F];
    out += alphabet[group & 0x3F];
  }
  const std::size_t rest = data.size() - i;
  // The missing bytes count as zero bits: "M" gives 19, 16, hence "TQ" or "TQ==".
  if (rest == 1) {
    const std::uint32_t group = byte(i) << 16;
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    if (pad)
      out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += alphabet[group >> 6 & 0x3F];
    if (pad)
      out += '=';
  }
  return out;
}

std::optional<std::string> fail(std::size_t offset, std::size_t* errorOffset) {
  if (errorOffset)
    *errorOffset = offset;
  return std::nullopt;
}

// Decodes the characters of text before dataEnd (the padding, if any, follows them).
std::optional<std::string> decode(std::string_view text, std::size_t dataEnd,
                                  const DecodeTable& table, std::size_t* errorOffset) {
  std::string out;
  out.reserve(dataEnd / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < dataEnd; ++i) {
    const std::uint8_t value = table[static_cast<unsigned char>(text[i])];
    if (value == kInvalid)
      return fail(i, errorOffset);
    // At most 24 bits gather here, because each full group resets them.
    bits = bits << 6 | value;
    if (++count == 4) {
      out += static_cast<char>(bits >> 16 & 0xFF);
      out += static_cast<char>(bits >> 8 & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // A last group of two or three characters carries one or two bytes; its unused low bits must
  // be zero. A single character cannot stand alone.
  if (count == 1)
    return fail(dataEnd - 1, errorOffset);
  // Twelve bits for one byte: "TQ" holds 0x4D0 and yields 0x4D, while "TR" leaves a low bit set
  // and is refused at offset 1.
  if (count == 2) {
    if ((bits & 0x0F) != 0)
      return fail(dataEnd - 1, errorOffset);
    out += static_cast<char>(bits >> 4 & 0xFF);
  } else if (count == 3) {
    if ((bits & 0x03) != 0)
      return fail(dataEnd - 1, errorOffset);
    out += static_cast<char>(bits >> 10 & 0xFF);
    out += static_cast<char>(bits >> 2 & 0xFF);
  }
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
  // Without a "=", find gives npos, min turns that into the size, and this loop does not run.
  for (std::size_t i = dataEnd; i < text.size(); ++i) {
    if (text[i] != '=')
      return fail(i, errorOffset);
  }
  const std::size_t padding = text.size() - dataEnd;
  const std::size_t lastGroup = dataEnd % 4;
  // Padding completes a group of two or three characters; without it the groups are whole.
  const bool wellPadded = (padding == 0 && lastGroup == 0) || (padding == 1 && lastGroup == 3) ||
                          (padding == 2 && lastGroup == 2);
  // A foreign character comes earlier than the incomplete group, so it is looked for first.
  // Otherwise the group's start is reported: 4 for "TWFuTQ".
  if (!wellPadded) {
    for (std::size_t i = 0; i < dataEnd; ++i) {
      if (kStandardTable[static_cast<unsigned char>(text[i])] == kInvalid)
        return fail(i, errorOffset);
    }
    return fail(dataEnd - lastGroup, errorOffset);
  }
  return decode(text, dataEnd, kStandardTable, errorOffset);
}

std::optional<std::string> base64UrlDecode(std::string_view text, std::size_t* errorOffset) {
  return decode(text, text.size(), kUrlTable, errorOffset);
}

}  // namespace quorvia::util
