#include "util/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace quorvia::util {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kMax{std::numeric_limits<nanoseconds::rep>::max()};
constexpr nanoseconds kMin{std::numeric_limits<nanoseconds::rep>::min()};

struct ParseCase {
  std::string text;
  nanoseconds want;
};

TEST(ParseDurationTest, AcceptsValidText) {
  const std::vector<ParseCase> cases = {
      // zero, alone and with a sign or unit
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"-0s", 0ns},
      // each unit, both micro signs included
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},  // U+00B5 micro sign
      {"12\xCE\xBCs", 12us},  // U+03BC Greek mu
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      // signs
      {"+5s", 5s},
      {"-5s", -5s},
      {"-2m3.4s", -(2min + 3400ms)},
      // several pairs, in any order and repeated
      {"1h30m", 90min},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1s1s", 2s},
      {"0010s", 10s},
      // fractions
      {"1.5h", 5400s},
      {"5.6s", 5600ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"0.000000001s", 1ns},
      {"0.0000000019s", 1ns},  // below a nanosecond is truncated
      {"1.00000000000000000000000000000000000001s", 1s},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      // exact conversion: 0.3333333333333333333h is just below 20 minutes
      {"0.3333333333333333333h", 20min - 1ns},
      {"0.1666666666666666666666666666667m", 10s},
      // the edges of the range
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    const auto got = parseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(got->count(), c.want.count()) << '"' << c.text << '"';
  }
}

TEST(ParseDurationTest, RejectsInvalidText) {
  const std::vector<std::string> cases = {
      // no number or no unit
      "",
      "+",
      "-",
      "15",
      "00",
      "-15",
      "1h30",
      "s",
      ".",
      ".s",
      "-.s",
      // unknown or misspelt units
      "1d",
      "1S",
      "1sec",
      "1e3s",
      "1\xC2s",  // a truncated micro sign
      // stray characters, spaces and signs
      " 1s",
      "1s ",
      "1 s",
      "1s-1s",
      "--1s",
      "+-1s",
      "1.2.3s",
      std::string("1s\0", 3),
      // beyond the signed 64-bit nanosecond range
      "9223372036854775808ns",
      "9223372036854775.808us",
      "9223372036854775807ns1ns",
      "2562048h",
      "-9223372036854775809ns",
      "18446744073709551616ns",
      "100000000000000000000000000000h",
  };
  for (const auto& text : cases)
    EXPECT_FALSE(parseDuration(text).has_value()) << '"' << text << '"';
}

TEST(FormatDurationTest, WritesDurationText) {
  const std::vector<ParseCase> cases = {
      {"0s", 0ns},
      {"1ns", 1ns},
      {"999ns", 999ns},
      {"1\xC2\xB5s", 1us},
      {"2\xC2\xB5s", 2us},
      {"1.1\xC2\xB5s", 1100ns},
      {"1.5ms", 1500us},
      {"500ms", 500ms},
      {"999.999999ms", 1s - 1ns},
      {"1s", 1s},
      {"1.5s", 1500ms},
      {"59.999999999s", 1min - 1ns},
      {"1m0s", 60s},
      {"4m5.001s", 4min + 5001ms},
      {"8m0.000000001s", 8min + 1ns},
      {"1h0m0s", 1h},
      {"1h30m0s", 90min},
      {"5h6m7.001s", 5h + 6min + 7001ms},
      {"-1ns", -1ns},
      {"-1.5s", -1500ms},
      {"-1h30m0s", -90min},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatDuration(c.want), c.text) << c.want.count() << "ns";
}

// Whatever formatDuration writes, parseDuration reads back to the same value.
TEST(FormatDurationTest, ParsesBack) {
  const std::vector<nanoseconds> values = {0ns,         1ns,       -1ns, 1500us, 1s - 1ns,  61s,
                                           90min + 1ns, -3h - 7ns, kMax, kMin,   kMin + 1ns};
  for (const auto& d : values) {
    const auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count()) << formatDuration(d);
  }
}

}  // namespace
}  // namespace quorvia::util
