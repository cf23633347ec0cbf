// Client text repeated in replies and logs: the cut to its bound, and the escapes that keep it
// from ending a quoted part or hiding text.

#include "util/echo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/escaped_text.hpp"

namespace quorvia::util {
namespace {

// The bound is 256 bytes, and the "..." comes on top of it. A character that straddles the bound
// is dropped whole: 255 letters and a two-byte é are cut back to 255, 254 letters and a four-byte
// symbol to 254. Stray bytes offer no boundary to go back to, so 300 of them are cut at 256
// exactly.
TEST(EchoTest, CutsLongTextOnACodePointBoundary) {
  const std::string a255(255, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string echoed;
  };
  const std::vector<Case> cases = {
      {"short", "title", "title"},
      {"exactly the bound", std::string(256, 'a'), std::string(256, 'a')},
      {"one byte over", std::string(257, 'a'), std::string(256, 'a') + "..."},
      {"a two-byte letter across the bound", a255 + "\xC3\xA9" + "b", a255 + "..."},
      {"a four-byte symbol across the bound", std::string(254, 'a') + "\xF0\x9F\x98\x80",
       std::string(254, 'a') + "..."},
      {"invalid bytes are cut where the bound falls", std::string(300, '\xFF'),
       std::string(256, '\xFF') + "..."},
      {"a run of stray continuation bytes", std::string(300, '\x80'),
       std::string(256, '\x80') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(echoed(c.text), c.echoed);
    // Head and tail written one after the other must give the same text as echoed.
    EXPECT_EQ(std::string(echoHead(c.text)) + std::string(echoTail(c.text)), c.echoed);
  }
}

TEST(EchoTest, EscapesWhatCouldEndAQuotedPartOrHideText) {
  struct Case {
    std::string name;
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"plain text stays", "GET /v1/posts?tag=caf\xC3\xA9 & co",
       "GET /v1/posts?tag=caf\xC3\xA9 & co"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"control characters", "a\nb\r\t\x1b[31m\x7F", R"(a\nb\r\t\x1b[31m\x7f)"},
      {"bidirectional overrides, isolates and marks",
       "\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
       R"(\u202a\u202e\u2066\u2069\u200f\u061c)"},
      {"line separator and a code point beyond the BMP", "\xE2\x80\xA8\xF3\xA0\x80\x81",
       R"(\u2028\U000e0001)"},
      {"invalid UTF-8", "a\xFF\xC3", R"(a\xff\xc3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that appendEscaped adds to what is there.
    std::string out = "[";
    appendEscaped(out, c.text);
    EXPECT_EQ(out, "[" + c.escaped);
  }
}

}  // namespace
}  // namespace quorvia::util
