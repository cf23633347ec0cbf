/*
 * Checks two conversions of time to text: server timestamps rewritten as RFC 3339, and time points
 * written in UTC with exactly six fraction digits.
 */
#include "db/time_text.hpp"

#include <gtest/gtest.h>

namespace quorvia::db {
namespace {

TEST(TimeText, ServerTimestampsBecomeRfc3339) {
  struct Case {
    std::string server;
    std::string rfc3339;
  };
  // Clock digits are not shifted, only the notation changes. Trailing zeros of the fraction go, so
  // .120000 becomes .12 and .000000 vanishes with its dot. A zero offset becomes Z, -03 gains its
  // minutes, and offset seconds are cut, as in +00:19:32.
  const std::vector<Case> cases = {
      {"2025-06-11 11:30:22.123456+00", "2025-06-11T11:30:22.123456Z"},
      {"2025-06-11 11:30:22.120000+00", "2025-06-11T11:30:22.12Z"},
      {"2025-06-11 11:30:22.5+00", "2025-06-11T11:30:22.5Z"},
      {"2025-06-11 11:30:22.000000+00", "2025-06-11T11:30:22Z"},
      {"2025-06-11 11:30:22+00", "2025-06-11T11:30:22Z"},
      {"2025-06-11 17:00:22.1+05:30", "2025-06-11T17:00:22.1+05:30"},
      {"2025-06-11 08:30:22-03", "2025-06-11T08:30:22-03:00"},
      {"1900-01-01 00:19:32+00:19:32", "1900-01-01T00:19:32+00:19"},
      {"2025-06-11 11:30:22+00:00", "2025-06-11T11:30:22Z"},
      {"12025-06-11 11:30:22+00", "12025-06-11T11:30:22Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(rfc3339FromPostgres(c.server), c.rfc3339);
  }
}

// What does not read as an ISO timestamp with zone is passed on as it came.
TEST(TimeText, OtherTextsStayAsTheyAre) {
  for (const std::string text :
       {"", "infinity", "-infinity", "0044-03-15 12:00:00+00 BC", "2025-06-11 11:30:22",
        "2025-06-11T11:30:22Z", "2025-6-11 11:30:22+00", "2025-06-11 11:30:22.+00",
        "2025-06-11 11:30:22+0", "Wed Jun 11 11:30:22 2025 UTC"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rfc3339FromPostgres(text), text);
  }
}

TEST(TimeText, MomentsAreWrittenInUtcWithMicroseconds) {
  using namespace std::chrono;
  const sys_days day = year{2024} / January / 5;
  EXPECT_EQ(timestampText(day + hours(7) + minutes(3) + seconds(9) + microseconds(42)),
            "2024-01-05T07:03:09.000042Z");
  // 1999 ns are cut to 1 µs, not rounded to 2.
  EXPECT_EQ(timestampText(system_clock::time_point(day) + nanoseconds(1999)),
            "2024-01-05T00:00:00.000001Z");
  // One microsecond before the epoch, a negative count: the day must be rounded down, or the date
  // would come out as 1970-01-01.
  EXPECT_EQ(timestampText(sys_days(year{1969} / December / 31) + hours(23) + minutes(59) +
                          seconds(59) + microseconds(999999)),
            "1969-12-31T23:59:59.999999Z");
}

}  // namespace
}  // namespace quorvia::db
