/*
 * Covers how the feed's paging and filter settings are read from a request target.
 * parseQueryString splits and decodes the pairs, Parse lays them over the defaults of the query
 * object it is called on, and parseTime normalises the time bounds. A bad number makes Parse fail,
 * whereas a bad time only becomes an empty string.
 */
#include "store/pagination.hpp"

#include <gtest/gtest.h>

namespace quorvia::store {
namespace {

TEST(ParseTime, ReadsDateAndTimeAndWritesThemBackPadded) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An empty want means refused. Only the hour may have a single digit. A fraction after a point
  // or comma is cut, not rounded, so 23:59:59.999 stays at second 59. Days are checked against the
  // calendar: 29 February exists in 2024 but not in 2023.
  const std::vector<Case> cases = {
      {"2024-01-05 07:03:09", "2024-01-05 07:03:09"},
      {"2024-01-05 7:03:09", "2024-01-05 07:03:09"},
      {"2024-01-05 23:59:59.999", "2024-01-05 23:59:59"},
      {"2024-01-05 10:00:00,5", "2024-01-05 10:00:00"},
      {"2024-02-29 00:00:00", "2024-02-29 00:00:00"},
      {"0000-01-01 00:00:00", "0000-01-01 00:00:00"},
      {"2024-1-5 10:00:00", ""},
      {"24-01-05 10:00:00", ""},
      {"2024-01-05T10:00:00", ""},
      {"2024-01-05 10:0:00", ""},
      {"2024-01-05 100:00:00", ""},
      {"2024-01-05 10:00:00Z", ""},
      {"2024-01-05 10:00:00.", ""},
      {"2024-01-05 10:00", ""},
      {"2023-02-29 00:00:00", ""},
      {"2024-13-01 00:00:00", ""},
      {"2024-04-31 00:00:00", ""},
      {"2024-01-05 24:00:00", ""},
      {"2024-01-05 10:60:00", ""},
      {"2024-01-05 10:00:60", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTime(c.text), c.want);
  }
}

TEST(PaginatedFeedQuery, ParseKeepsDefaultsForAbsentAndEmptyKeys) {
  const PaginatedFeedQuery defaults;
  auto parsed = defaults.Parse(std::string("/v1/feed?limit=&offset=&sort=&tags=&other=1"));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Limit, 20);
  EXPECT_EQ(parsed->Offset, 0);
  EXPECT_EQ(parsed->Sort, "desc");
  // An empty tags value gives an empty list, not a list holding one empty tag.
  EXPECT_EQ(parsed->Tags, std::vector<std::string>{});
  EXPECT_EQ(parsed->Since, "");

  auto bare = defaults.Parse(std::string("/v1/feed"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Limit, 20);
}

TEST(PaginatedFeedQuery, ParseReadsEveryKey) {
  const PaginatedFeedQuery defaults;
  // Decoding comes before parsing: %2B5 becomes "+5" and is read as 5. The later limit=9 is
  // ignored, and the one-digit month in until makes that bound empty without failing the whole
  // query.
  auto parsed = defaults.Parse(
      std::string("/v1/feed?limit=%2B5&offset=-3&sort=DESC&tags=red,,blue&search=big+news%21"
                  "&since=2024-01-05+7:03:09&until=2024-1-5%2010:00:00&limit=9"));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Limit, 5);  // the first value of a key counts
  EXPECT_EQ(parsed->Offset, -3);
  EXPECT_EQ(parsed->Sort, "DESC");  // not validated here
  EXPECT_EQ(parsed->Tags, (std::vector<std::string>{"red", "", "blue"}));
  EXPECT_EQ(parsed->Search, "big news!");
  EXPECT_EQ(parsed->Since, "2024-01-05 07:03:09");
  EXPECT_EQ(parsed->Until, "");
}

TEST(PaginatedFeedQuery, ParseRefusesNumbersThatAreNone) {
  const PaginatedFeedQuery defaults;
  // A bare + in a query decodes to a space, so "limit=+5" is read as " 5" and refused, unlike
  // %2B5. The long run of nines is refused because it does not fit the number type.
  for (const std::string query :
       {"limit=abc", "limit=+5", "limit=1.5", "limit=+-1", "limit=-", "limit=%2B", "limit=0x10",
        "offset=1e3", "limit=99999999999999999999", "offset= 1"}) {
    SCOPED_TRACE(query);
    EXPECT_FALSE(defaults.Parse(std::string("/v1/feed?" + query)));
  }
}

TEST(QueryString, DecodesAndSkipsBrokenPairs) {
  // The pairs with the broken escape %zz and with the semicolon are dropped, and the rest keep
  // their order. %61 decodes to "a", so that key appears three times with 1, 2 and 3.
  const auto values = parseQueryString("a=1&b=x%20y+z&c&=v&bad=%zz&semi=1;2&a=2&%61=3");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "v"}, {"a", "2"}, {"a", "3"}};
  EXPECT_EQ(values, want);
}

}  // namespace
}  // namespace quorvia::store
