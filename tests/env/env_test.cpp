#include "env/env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::env {
namespace {

using namespace std::chrono_literals;

// Owns one test variable: starts with it absent and puts back whatever the process had.
class EnvReaderTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "QUORVIA_ENV_READER_TEST";

  void SetUp() override {
    // The text is copied before the variable is removed, because the pointer from getenv may not
    // stay valid once the environment changes.
    if (const char* old = std::getenv(kKey))
      saved_ = old;
    ::unsetenv(kKey);
  }
  void TearDown() override {
    if (saved_)
      ::setenv(kKey, saved_->c_str(), 1);
    else
      ::unsetenv(kKey);
  }

  // Sets the variable to value, or removes it when there is none.
  static void put(const std::optional<std::string>& value) {
    if (value)
      ::setenv(kKey, value->c_str(), 1);
    else
      ::unsetenv(kKey);
  }

 private:
  // Empty when the variable was absent at the start, which is distinct from holding an empty
  // string; TearDown relies on the difference.
  std::optional<std::string> saved_;
};

constexpr std::nullopt_t kAbsent = std::nullopt;

// Here an empty value counts as present and is returned as is, whereas the integer, boolean and
// duration readers fall back on it.
TEST_F(EnvReaderTest, GetStringTakesPresentValueUnchanged) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kAbsent, "fallback"}, {"", ""},  // present but empty is still present
      {"value", "value"},    {"  spaced  ", "  spaced  "},
      {"MiXeD", "MiXeD"},    {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    put(c.value);
    EXPECT_EQ(GetString(kKey, "fallback"), c.want) << c.value.value_or("<absent>");
  }
}

TEST_F(EnvReaderTest, GetIntAcceptsOnlySignedDecimalDigits) {
  // Differs from every parsed result in the table, so a fallback cannot be mistaken for a
  // successful parse.
  constexpr std::int64_t kFallback = 20;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  // Leading zeros stay decimal, so "007" is 7. A number one past either 64-bit limit gives the
  // fallback, not the nearest limit.
  const std::vector<Case> cases = {
      {kAbsent, kFallback},
      {"", kFallback},
      {"15", 15},
      {"+15", 15},
      {"-15", -15},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      // outside the signed 64-bit range
      {"9223372036854775808", kFallback},
      {"-9223372036854775809", kFallback},
      {"99999999999999999999", kFallback},
      // anything but sign and digits
      {" 15", kFallback},
      {"15 ", kFallback},
      {"0x10", kFallback},
      {"1_000", kFallback},
      {"1,000", kFallback},
      {"1.5", kFallback},
      {"1e3", kFallback},
      {"abc", kFallback},
      {"+", kFallback},
      {"-", kFallback},
      {"+-5", kFallback},
      {"--5", kFallback},
      {"5-", kFallback},
  };
  for (const auto& c : cases) {
    put(c.value);
    EXPECT_EQ(GetInt(kKey, kFallback), c.want) << c.value.value_or("<absent>");
  }
}

TEST_F(EnvReaderTest, GetBoolAcceptsOnlyItsTwelveSpellings) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> want;  // nothing: the fallback, whichever it is
  };
  const std::vector<Case> cases = {
      {"1", true},      {"t", true},      {"T", true},   {"TRUE", true}, {"true", true},
      {"True", true},   {"0", false},     {"f", false},  {"F", false},   {"FALSE", false},
      {"false", false}, {"False", false}, {kAbsent, {}}, {"", {}},       {"yes", {}},
      {"no", {}},       {"on", {}},       {"off", {}},   {"y", {}},      {"tRUE", {}},
      {"fAlse", {}},    {"2", {}},        {"01", {}},    {" true", {}},  {"true ", {}},
      {"1 ", {}},
  };
  for (const auto& c : cases) {
    put(c.value);
    // Trying both fallbacks separates a parsed value from a fallback: "yes" must follow the
    // fallback each time, while "t" must give true even when the fallback is false.
    for (const bool fallback : {false, true}) {
      EXPECT_EQ(GetBool(kKey, fallback), c.want.value_or(fallback))
          << c.value.value_or("<absent>") << " with fallback " << fallback;
    }
  }
}

// The fallback is text and goes through parsing as well. With "bad" and "15" the value fails, then
// the fallback fails for want of a unit, and the result is zero. A bare "0" is accepted without a
// unit, so it yields zero even with "24h" as fallback.
TEST_F(EnvReaderTest, GetDurationFallsBackToParsedFallback) {
  struct Case {
    std::optional<std::string> value;
    std::string fallback;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {kAbsent, "15m", 15min},
      {"90m", "24h", 90min},
      {"1h30m", "24h", 90min},
      {"300ms", "24h", 300ms},
      {"-1s", "24h", -1s},
      {"0", "24h", 0ns},
      {"1d", "24h", 24h},    // no such unit
      {"15", "15m", 15min},  // no unit
      {"", "1m", 1min},
      {" 5s", "1m", 1min},
      // a fallback that does not parse counts as zero
      {kAbsent, "bogus", 0ns},
      {kAbsent, "", 0ns},
      {"5s", "bogus", 5s},
      {"bad", "15", 0ns},
  };
  for (const auto& c : cases) {
    put(c.value);
    // Plain counts are compared, so the result has to be in nanoseconds: "300ms" must give
    // 300000000.
    EXPECT_EQ(GetDuration(kKey, c.fallback).count(), c.want.count())
        << c.value.value_or("<absent>") << " with fallback " << c.fallback;
  }
}

// A value that does not parse is noted with the fallback as the setting would be written; one
// that parses, an absent one and any text for GetString are not. A nested collector takes the
// notes while it lives, and the outer one gets them again after it.
TEST_F(EnvReaderTest, IgnoredValuesNoteEachValueReplacedByItsFallback) {
  IgnoredValues outer;
  put("abc");
  GetInt(kKey, 30);
  GetDuration(kKey, "24h");
  GetBool(kKey, true);
  GetString(kKey, "x");
  {
    IgnoredValues inner;
    GetInt(kKey, -7);
    ASSERT_EQ(inner.values().size(), 1u);
    EXPECT_EQ(inner.values()[0].fallback, "-7");
  }
  put("15");
  GetInt(kKey, 30);
  GetDuration(kKey, "15m");  // a number without a unit
  put(kAbsent);
  GetInt(kKey, 30);

  std::vector<std::string> noted;
  for (const IgnoredValue& v : outer.values())
    noted.push_back(v.variable + "=" + v.value + " -> " + v.fallback);
  const std::string k = kKey;
  EXPECT_EQ(noted, (std::vector<std::string>{k + "=abc -> 30", k + "=abc -> 24h",
                                             k + "=abc -> true", k + "=15 -> 15m"}));
}

}  // namespace
}  // namespace quorvia::env
