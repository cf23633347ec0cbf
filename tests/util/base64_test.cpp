// Base64 of both alphabets: encoding, strict decoding and where decoding stops.

#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvia::util {
namespace {

struct EncodeCase {
  std::string data;
  std::string standard;
  std::string url;
};

TEST(Base64, EncodesBothAlphabets) {
  const std::vector<EncodeCase> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
      {std::string("\0\x01", 2), "AAE=", "AAE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Encode(c.data), c.standard);
    EXPECT_EQ(base64UrlEncode(c.data), c.url);
    EXPECT_EQ(base64Decode(c.standard), c.data);
    EXPECT_EQ(base64UrlDecode(c.url), c.data);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += static_cast<char>(i);
  // The lengths run 0, 37, 74 and so on up to 222. Since 37 leaves 1 when divided by 3, they pass
  // through all three remainders, and so through last groups with no, two and one pad characters.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    const std::string data = all.substr(0, length);
    EXPECT_EQ(base64Decode(base64Encode(data)), data);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(data)), data);
  }
}

struct RefusalCase {
  std::string name;
  std::string text;
  std::size_t offset;
};

TEST(Base64, StandardDecodingRefusesAnythingButTheCanonicalText) {
  // A badly formed group is reported at its start: the seven characters of Zm9vYg= give 4, where
  // the second group begins. Unused bits are reported at the character that holds them: h is 33,
  // binary 100001, and a single byte needs only its top two bits, so Zh== gives 1.
  const std::vector<RefusalCase> cases = {
      {"missing padding", "Zg", 0},
      {"missing one pad", "Zm9vYg=", 4},
      {"URL alphabet", "-__-", 0},
      {"character outside the alphabet", "Zm9v!mFy", 4},
      {"padding inside", "Zg==Zm9v", 4},
      {"padding only", "====", 0},
      {"three pads", "Z===", 0},
      {"space", "Zm9v YmFy", 4},
      {"newline", "Zm9v\nYmFy", 4},
      {"unused bits set, one byte", "Zh==", 1},
      {"unused bits set, two bytes", "Zm9=", 2},
      {"lone character", "Zm9vY", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects 99, so a decoder that fails without setting the offset is caught.
    std::size_t offset = 99;
    EXPECT_EQ(base64Decode(c.text, &offset), std::nullopt);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(Base64, UrlDecodingRefusesPaddingAndTheStandardAlphabet) {
  // Here the first = is itself the offending character, so Zg== gives 2 rather than 0. A lone last
  // character carries six bits, too few for a byte.
  const std::vector<RefusalCase> cases = {
      {"padded", "Zg==", 2},
      {"padded group of three", "Zm8=", 3},
      {"standard alphabet", "+//+", 0},
      {"lone character", "Zm9vY", 4},
      {"unused bits set", "Zh", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t offset = 99;
    EXPECT_EQ(base64UrlDecode(c.text, &offset), std::nullopt);
    EXPECT_EQ(offset, c.offset);
  }
}

}  // namespace
}  // namespace quorvia::util
