// The text exposition writer: what scrapers parse back exactly (numbers, escapes, names).

#include "util/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvia::util {
namespace {

TEST(Exposition, ValuesReadBackExactly) {
  // 0.1 has to come out as 0.1, not as the longer decimal expansion of the double nearest to it.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-9, "1e-09"},
      {9007199254740992.0, "9007199254740992"},  // 2^53, the last integer written as one
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    // The value is appended, so each case needs an empty string of its own.
    std::string out;
    appendMetricValue(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// The two kinds of text escape differently: help text escapes backslash and newline but leaves
// quotes alone, while label values escape quotes as well. A label with an empty value is still
// written, as k="".
TEST(Exposition, FamiliesAndSamplesWithEscapes) {
  std::string out;
  ExpositionWriter writer(out);
  writer.family("x_total", "Counts \\ things\nover lines \"quoted\".", MetricType::counter);
  // This is 2^64 - 1, which a double can't hold: passing through one would print
  // 18446744073709551616, so integer samples need their own path.
  writer.sample("x_total", {{"path", "a\"b\\c\nd"}, {"k", ""}},
                std::uint64_t{18446744073709551615u});
  writer.family("y", "A gauge.", MetricType::gauge);
  writer.sample("y", 0.25);
  writer.family("z_seconds", "A histogram.", MetricType::histogram);
  writer.sample("z_seconds_bucket", {{"le", "+Inf"}}, std::uint64_t{3});
  EXPECT_EQ(out,
            "# HELP x_total Counts \\\\ things\\nover lines \"quoted\".\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\",k=\"\"} 18446744073709551615\n"
            "# HELP y A gauge.\n"
            "# TYPE y gauge\n"
            "y 0.25\n"
            "# HELP z_seconds A histogram.\n"
            "# TYPE z_seconds histogram\n"
            "z_seconds_bucket{le=\"+Inf\"} 3\n");
}

// A colon may stand inside a name and a digit may not come first. Letters outside ASCII are
// refused.
TEST(Exposition, MetricNames) {
  for (const char* good : {"a", "_a", "a:b_c9", "process_open_fds", "A"})
    EXPECT_TRUE(isMetricName(good)) << good;
  for (const char* bad : {"", "9a", "a-b", "a b", "a.b", "é"})
    EXPECT_FALSE(isMetricName(bad)) << bad;
}

}  // namespace
}  // namespace quorvia::util
