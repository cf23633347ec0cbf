/*
 * Rewrites the server's timestamps as RFC 3339 and formats clock values for the server. The first
 * conversion moves a position through date, time, fraction and zone, and returns the input
 * unchanged at the first mismatch. Output is built only once the whole text has been consumed.
 * Digits are checked for place, not for range, and the offset is carried over without shifting the
 * time.
 */
#include "db/time_text.hpp"

#include <cstdio>

namespace quorvia::db {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether text[pos, pos + count) are digits.
bool digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size())
    return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!isDigit(text[i]))
      return false;
  }
  return true;
}

}  // namespace

std::string rfc3339FromPostgres(std::string_view text) {
  // Date: a year of four or more digits, then -MM-DD.
  std::size_t pos = 0;
  while (pos < text.size() && isDigit(text[pos]))
    ++pos;
  const std::size_t yearDigits = pos;
  // The tests run left to right, so each character is read only after its position is known to
  // exist.
  if (yearDigits < 4 || !(pos < text.size() && text[pos] == '-') || !digitsAt(text, pos + 1, 2) ||
      text.size() <= pos + 3 || text[pos + 3] != '-' || !digitsAt(text, pos + 4, 2))
    return std::string(text);
  const std::string_view date = text.substr(0, pos + 6);
  pos += 6;
  // Time: " HH:MM:SS".
  if (pos >= text.size() || text[pos] != ' ' || !digitsAt(text, pos + 1, 2) ||
      text.size() <= pos + 3 || text[pos + 3] != ':' || !digitsAt(text, pos + 4, 2) ||
      text.size() <= pos + 6 || text[pos + 6] != ':' || !digitsAt(text, pos + 7, 2))
    return std::string(text);
  const std::string_view clock = text.substr(pos + 1, 8);
  pos += 9;
  // Fraction.
  std::string_view fraction;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && isDigit(text[pos]))
      ++pos;
    if (pos == start)
      return std::string(text);
    fraction = text.substr(start, pos - start);
    // A fraction of 120000 becomes 12; 000000 becomes empty, and the point is then left out too.
    while (!fraction.empty() && fraction.back() == '0')
      fraction.remove_suffix(1);
  }
  // Zone: +HH, +HH:MM or +HH:MM:SS.
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-') || !digitsAt(text, pos + 1, 2))
    return std::string(text);
  const char sign = text[pos];
  const std::string_view hours = text.substr(pos + 1, 2);
  std::string_view minutes = "00";
  std::string_view seconds = "00";
  pos += 3;
  if (pos < text.size() && text[pos] == ':') {
    if (!digitsAt(text, pos + 1, 2))
      return std::string(text);
    minutes = text.substr(pos + 1, 2);
    pos += 3;
    if (pos < text.size() && text[pos] == ':') {
      if (!digitsAt(text, pos + 1, 2))
        return std::string(text);
      seconds = text.substr(pos + 1, 2);
      pos += 3;
    }
  }
  // Anything after the zone, such as the " BC" suffix, makes the text another shape.
  if (pos != text.size())
    return std::string(text);

  std::string out;
  out.reserve(text.size() + 4);
  out.append(date);
  out += 'T';
  out.append(clock);
  if (!fraction.empty()) {
    out += '.';
    out.append(fraction);
  }
  // Seconds count here although they are not written: +00:00:30 becomes +00:00, not Z.
  if (hours == "00" && minutes == "00" && seconds == "00") {
    out += 'Z';
  } else {
    out += sign;
    out.append(hours);
    out += ':';
    out.append(minutes);
  }
  return out;
}

std::string timestampText(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day below is never negative:
  // one microsecond before the epoch gives 1969-12-31T23:59:59.999999Z.
  const auto micros = floor<microseconds>(at);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> time{micros - day};
  char buffer[64];
  // The casts give each variadic argument exactly the type its format specifier expects.
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return buffer;
}

}  // namespace quorvia::db
