/*
 * Checks the results of constantTimeEqual on one table of text pairs that differ in the first or
 * last byte, in length, or after an embedded NUL. Each pair is compared in both orders, so the
 * answer must not depend on which argument is longer.
 */
#include "util/constant_time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::util {
namespace {

TEST(ConstantTimeEqual, ComparesEveryByte) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // The explicit lengths keep a NUL inside its string; without them the constructor would stop at
  // it.
  const std::vector<Case> cases = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "Secret", false},
      {"secret", "secret ", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
      // Neither a prefix of the secret nor the secret with a NUL byte added; long texts.
      {"secret", "secre", false},
      {"secret", std::string("secret\0", 7), false},
      {std::string(200, 's'), std::string(200, 's'), true},
      {std::string(200, 's'), std::string(199, 's') + "t", false},
      {std::string(200, 's'), std::string(201, 's'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(constantTimeEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace quorvia::util
