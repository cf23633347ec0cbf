#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/record.hpp"
#include "util/result.hpp"

namespace quorvia::store {

// The feed's paging, sorting and filtering. The defaults below are where Parse starts from;
// they pass the rules. The rules are for the caller to check (Parse does not); Sort is checked
// by GetUserFeed itself, which refuses anything but asc and desc.
struct PaginatedFeedQuery {
  std::int64_t Limit = 20;  // 1 to 20
  std::int64_t Offset = 0;  // 0 or more
  std::string Sort = "desc";
  // At most 5. An empty list applies no tag filter; an absent one (SQL NULL) matches no post.
  std::optional<std::vector<std::string>> Tags = std::vector<std::string>{};
  std::string Search;  // at most 100 characters; % and _ act as wildcards
  std::string Since;   // carried, but not part of the feed statement
  std::string Until;

  static constexpr std::string_view recordName = "PaginatedFeedQuery";
  static constexpr auto fields() {
    return std::tuple{util::field("Limit", "limit", &PaginatedFeedQuery::Limit, "min=1,max=20"),
                      util::field("Offset", "offset", &PaginatedFeedQuery::Offset, "min=0"),
                      util::field("Sort", "sort", &PaginatedFeedQuery::Sort),
                      util::field("Tags", "tags", &PaginatedFeedQuery::Tags, "max=5"),
                      util::field("Search", "search", &PaginatedFeedQuery::Search, "max=100"),
                      util::field("Since", "since", &PaginatedFeedQuery::Since),
                      util::field("Until", "until", &PaginatedFeedQuery::Until)};
  }

  // This query with the values of the query string of target (a request target, path and
  // query): limit, offset, sort, tags
  // (comma-separated; pieces are kept as they are, empty ones too), search, since and until
  // (through parseTime). A key that is absent or empty keeps this query's value; a limit or
  // offset that is not a decimal integer is an error.
  util::Result<PaginatedFeedQuery> Parse(std::string_view target) const;
};

// "2024-01-05 7:03:09" (four-digit year, two-digit month and day, one- or two-digit hour,
// two-digit minutes and seconds, an optional fraction that is dropped, no zone: UTC) written
// back as "2024-01-05 07:03:09"; the empty text for anything else or an impossible moment.
std::string parseTime(std::string_view text);

// The first value of each key of a URL query string, URL-decoded (+ and %20 are spaces).
// Pairs that do not decode, or hold a semicolon, are left out.
std::vector<std::pair<std::string, std::string>> parseQueryString(std::string_view query);

}  // namespace quorvia::store
