/*
 * Turns the query string of a request target into a feed query and normalises its timestamps.
 * Parse starts from a copy of its own object, has parseQueryString split and decode the pairs,
 * then overwrites each field whose first value is not empty. A malformed limit or offset ends it
 * with an error, while a pair that does not decode is dropped and an unreadable time becomes empty
 * text.
 */
#include "store/pagination.hpp"
#include "util/echo.hpp"
#include "util/hex.hpp"

#include <charconv>
#include <cstdio>

namespace quorvia::store {
namespace {

// Gives nullopt when a percent sign lacks two hex digits after it, as in "50%" or "%4", so that
// the caller can drop the whole pair.
std::optional<std::string> urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const int high = i + 1 < text.size() ? util::hexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? util::hexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0)
        return std::nullopt;
      // "%2C" gives 2 * 16 + 12 = 44, a comma; i += 2 and the loop's own ++i together pass its
      // three characters.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The result views a string inside values, which must outlive it. An absent key and an empty value
// look alike, and an empty first value hides later ones: limit=&limit=5 leaves the limit Parse
// started from.
std::string_view firstValue(const std::vector<std::pair<std::string, std::string>>& values,
                            std::string_view key) {
  for (const auto& [name, value] : values) {
    if (name == key)
      return value;
  }
  return {};
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal integer with an optional sign, as a 64-bit value.
util::Result<std::int64_t> parseInteger(std::string_view key, std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // One sign at most is stripped, so "--5" fails the digit test below, as does a lone "-".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    digits.remove_prefix(1);
  bool allDigits = !digits.empty();
  for (char c : digits)
    allDigits = allDigits && isDigit(c);
  if (!allDigits)
    return util::Error::New(std::string(key) + ": \"" + util::echoed(text) +
                            "\" is not an integer");
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, status] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits and a sign are all that get this far, so a failure means the value does not fit:
  // 9223372036854775808 is one past the largest.
  if (status != std::errc{} || end != number.data() + number.size())
    return util::Error::New(std::string(key) + ": \"" + util::echoed(text) + "\" is out of range");
  return value;
}

// Reads exactly count digits at pos.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // A failed read leaves pos and out as they were.
  if (pos + count > text.size())
    return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isDigit(text[pos + i]))
      return false;
    value = value * 10 + (text[pos + i] - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c)
    return false;
  ++pos;
  return true;
}

// month must be 1 to 12, since it indexes kDays. 2000 counts as a leap year, 1900 does not.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseQueryString(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> values;
  while (!query.empty()) {
    // Splitting comes before decoding, so %26 and %3D stay part of a key or value.
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A literal semicolon drops the pair; one written as %3B decodes into the text.
    if (pair.empty() || pair.find(';') != std::string_view::npos)
      continue;
    // The first equals sign splits: a=b=c gives key a and value b=c. A pair without one gets an
    // empty value.
    const std::size_t equals = pair.find('=');
    auto key = urlDecode(pair.substr(0, equals));
    auto value =
        urlDecode(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
    if (!key || !value)
      continue;
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

std::string parseTime(std::string_view text) {
  std::size_t pos = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, ' '))
    return {};
  // The hour takes one or two digits.
  if (pos >= text.size() || !isDigit(text[pos]))
    return {};
  hour = text[pos++] - '0';
  if (pos < text.size() && isDigit(text[pos]))
    hour = hour * 10 + (text[pos++] - '0');
  if (!expect(text, pos, ':') || !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second))
    return {};
  // A fraction of a second right after the seconds is read and dropped.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && isDigit(text[pos + 1])) {
    ++pos;
    while (pos < text.size() && isDigit(text[pos]))
      ++pos;
  }
  // Leftover text, such as a zone or a dot with no digit after it, refuses the whole value.
  if (pos != text.size())
    return {};
  // The month tests must stay ahead of daysInMonth, which relies on them; 2023-02-29 fails because
  // 29 is more than 28.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return {};
  // Room for any int the compiler cannot rule out, though the checks above bound every field.
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                minute, second);
  return buffer;
}

util::Result<PaginatedFeedQuery> PaginatedFeedQuery::Parse(std::string_view target) const {
  PaginatedFeedQuery query = *this;
  const std::size_t mark = target.find('?');
  // values owns the decoded text that the views below point into, so it must live until the fields
  // are filled.
  const auto values = parseQueryString(mark == std::string_view::npos ? std::string_view{}
                                                                      : target.substr(mark + 1));

  if (const auto limit = firstValue(values, "limit"); !limit.empty()) {
    // A plus sign in the URL has already become a space, so limit=+5 is refused while limit=%2B5
    // reads as 5.
    auto parsed = parseInteger("limit", limit);
    if (!parsed)
      return parsed.error();
    query.Limit = parsed.value();
  }
  if (const auto offset = firstValue(values, "offset"); !offset.empty()) {
    auto parsed = parseInteger("offset", offset);
    if (!parsed)
      return parsed.error();
    query.Offset = parsed.value();
  }
  if (const auto sort = firstValue(values, "sort"); !sort.empty())
    query.Sort = std::string(sort);
  if (const auto tags = firstValue(values, "tags"); !tags.empty()) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // "a,,b" gives "a", "" and "b"; the piece after the last comma is added before the loop ends.
    // Decoding came first, so %2C separates tags too.
    for (;;) {
      const std::size_t comma = tags.find(',', start);
      pieces.emplace_back(tags.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos)
        break;
      start = comma + 1;
    }
    query.Tags = std::move(pieces);
  }
  if (const auto search = firstValue(values, "search"); !search.empty())
    query.Search = std::string(search);
  // Unlike limit and offset, a time that parseTime refuses raises no error: its empty result
  // overwrites the field.
  if (const auto since = firstValue(values, "since"); !since.empty())
    query.Since = parseTime(since);
  if (const auto until = firstValue(values, "until"); !until.empty())
    query.Until = parseTime(until);
  return query;
}

}  // namespace quorvia::store
