// The feed query's Parse on a request whose query string is the input, and parseTime on the
// input itself.
//
// Beyond "no crash": Parse and parseTime agree with an independent reading of the query string
// (pairs split at "&", pairs with ";" or a bad escape left out, "+" a space, the first value of
// a key counts and an empty one is absent) and of the date-time form, checked with the
// calendar of <chrono>; a parsed time reads back to itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/support/check.hpp"
#include "fuzz/support/decimal.hpp"
#include "store/pagination.hpp"
#include "util/hex.hpp"
#include "validate/validate.hpp"

namespace {

using namespace quorvia;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && util::hexDigitValue(text[i + 1]) >= 0 &&
               util::hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(util::hexDigitValue(text[i + 1]) * 16 +
                               util::hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The first value of key, empty when absent.
std::string firstValue(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos)
      end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos)
      continue;
    const std::size_t equals = pair.find('=');
    const auto name = unescape(pair.substr(0, equals));
    const auto value =
        unescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (name && value && *name == key)
      return *value;
  }
  return {};
}

// Reads exactly count digits.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  out = 0;
  for (std::size_t i = 0; i < count; ++i, ++pos) {
    if (pos >= text.size() || !isDigit(text[pos]))
      return false;
    out = out * 10 + (text[pos] - '0');
  }
  return true;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c)
    return false;
  ++pos;
  return true;
}

std::string referenceTime(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
      !literal(text, pos, '-') || !digits(text, pos, 2, day) || !literal(text, pos, ' '))
    return {};
  // One or two digits of hour.
  if (!digits(text, pos, 1, hour))
    return {};
  if (pos < text.size() && isDigit(text[pos]))
    hour = hour * 10 + (text[pos++] - '0');
  if (!literal(text, pos, ':') || !digits(text, pos, 2, minute) || !literal(text, pos, ':') ||
      !digits(text, pos, 2, second))
    return {};
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && isDigit(text[pos + 1])) {
    ++pos;
    while (pos < text.size() && isDigit(text[pos]))
      ++pos;
  }
  if (pos != text.size())
    return {};
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59)
    return {};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                minute, second);
  return buffer;
}

std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    tags.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos)
      return tags;
    start = comma + 1;
  }
}

void checkTime(std::string_view text) {
  const std::string parsed = store::parseTime(text);
  FUZZ_CHECK(parsed == referenceTime(text), text);
  if (!parsed.empty())
    FUZZ_CHECK(store::parseTime(parsed) == parsed, parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  checkTime(query);

  const store::PaginatedFeedQuery defaults;
  const auto parsed = defaults.Parse("/v1/users/feed?" + std::string(query));

  // The query the reference reading gives, or nothing for a limit or offset that is no integer.
  std::optional<store::PaginatedFeedQuery> expected = defaults;
  for (const auto& [key, field] : {std::pair{"limit", &store::PaginatedFeedQuery::Limit},
                                   std::pair{"offset", &store::PaginatedFeedQuery::Offset}}) {
    const std::string text = firstValue(query, key);
    if (text.empty())
      continue;
    const auto value = fuzz::decimalInteger(text);
    if (!value) {
      expected.reset();
      break;
    }
    (*expected).*field = *value;
  }
  if (!expected) {
    FUZZ_CHECK(!parsed, "a limit or offset that is no integer was accepted");
    FUZZ_CHECK(!parsed.error().text().empty(), query);
    return 0;
  }
  if (const std::string sort = firstValue(query, "sort"); !sort.empty())
    expected->Sort = sort;
  if (const std::string tags = firstValue(query, "tags"); !tags.empty())
    expected->Tags = splitTags(tags);
  if (const std::string search = firstValue(query, "search"); !search.empty())
    expected->Search = search;
  if (const std::string since = firstValue(query, "since"); !since.empty())
    expected->Since = referenceTime(since);
  if (const std::string until = firstValue(query, "until"); !until.empty())
    expected->Until = referenceTime(until);

  FUZZ_CHECK(parsed, parsed ? "" : parsed.error().text());
  FUZZ_CHECK(parsed->Limit == expected->Limit && parsed->Offset == expected->Offset, query);
  FUZZ_CHECK(parsed->Sort == expected->Sort && parsed->Search == expected->Search, query);
  FUZZ_CHECK(parsed->Tags == expected->Tags, query);
  FUZZ_CHECK(parsed->Since == expected->Since && parsed->Until == expected->Until, query);
  // The caller's checks run on whatever Parse gives.
  (void)validate::Validate(*parsed);
  return 0;
}
