/*
 * Checks validatePassword against a table of labelled texts: 8 to 72 bytes, with at least one
 * upper-case letter, lower-case letter, number, and punctuation mark or symbol. Classes follow
 * Unicode categories, while length counts bytes.
 */
#include "validate/password.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorvia::validate::validatePassword;

struct PasswordCase {
  std::string label;
  std::string text;
  bool accepted;
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(ValidatePassword, LengthAndClasses) {
  // Rejected rows mostly break a single rule, so a failure points at it. With 35 two-byte letters
  // after \"A1!\", the text has 38 characters but 3 + 70 = 73 bytes, and only the length is wrong.
  // Four spaces after \"Ab1!\" bring it to 8 bytes without adding a class.
  const std::vector<PasswordCase> cases = {
      {"7 bytes with all four classes", "Abcde1!", false},
      {"8 bytes with all four classes", "Abcdef1!", true},
      {"72 bytes", "Aa1!" + std::string(68, 'a'), true},
      {"73 bytes", "Aa1!" + std::string(69, 'a'), false},
      {"length counts bytes, not characters: 38 characters in 73 bytes", "A1!" + repeat("é", 35),
       false},
      {"no punctuation or symbol, however long", "Abcdefgh12345678" + std::string(40, 'x'), false},
      {"no upper-case letter", "abcdef1!", false},
      {"no lower-case letter", "ABCDEF1!", false},
      {"no number", "Abcdefg!", false},
      {"a symbol counts like punctuation", "Abcdef1+", true},
      {"a space counts for no class", "Abcdef1 ", false},
      {"spaces still count as bytes", "Ab1!    ", true},
      {"e acute counts as lower-case and two bytes: 8 bytes", "ABCDé1!", true},
      {"e acute counts as lower-case and two bytes: 7 bytes", "ABCé1!", false},
      {"title-case letter U+01C5 counts for nothing", "\u01C5abc123!", false},
      {"U+01C4 is an upper-case letter", "\u01C4abc123!", true},
      {"other letter (Lo) counts for nothing", "\u4E2Dabc123!", false},
      {"non-ASCII digit counts as a number", "Abcdef\u0663!", true},
      {"letter-number (Nl) counts as a number", "Abcdef\u2160!", true},
      {"invalid byte counts as U+FFFD, a symbol", "Abcdef1\xFF", true},
      {"truncated sequence: each byte is a symbol", "Abcdef1\xE2\x82", true},
      {"empty", "", false},
  };
  for (const PasswordCase& c : cases) {
    EXPECT_EQ(validatePassword(c.text), c.accepted) << c.label;
  }
}

}  // namespace
