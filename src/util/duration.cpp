#include "util/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace quorvia::util {
namespace {

// Magnitudes are kept unsigned so that the minimum value, whose magnitude is one more than the
// maximum, is handled like every other value.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\xC2\xB5s", kMicrosecond},  // U+00B5 micro sign
    {"\xCE\xBCs", kMicrosecond},  // U+03BC Greek small letter mu
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::uint64_t> unitNanoseconds(std::string_view name) {
  for (const Unit& unit : kUnits) {
    if (unit.name == name)
      return unit.nanoseconds;
  }
  return std::nullopt;
}

// Takes the leading digits of text; fails when their value exceeds kMaxMagnitude.
std::optional<std::uint64_t> takeInteger(std::string_view& text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (kMaxMagnitude - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  text.remove_prefix(i);
  return value;
}

// floor(unit * 0.d1d2...dn) for the fraction digits d1...dn, exactly. Working from the last
// digit forward, floor((d * unit + s) / 10) equals floor((d * unit + floor(s)) / 10) for every
// real s >= 0, so one integer carry suffices and no digit is ever lost. The carry stays below
// unit, so d * unit + carry stays below 10 * kHour and cannot overflow.
std::uint64_t fractionNanoseconds(std::string_view digits, std::uint64_t unit) {
  std::uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    carry = (static_cast<std::uint64_t>(*it - '0') * unit + carry) / 10;
  return carry;
}

// Writes the decimal digits of value to the end of buf[0, end) and returns the new start.
std::size_t putInteger(char* buf, std::size_t end, std::uint64_t value) {
  do {
    buf[--end] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// Writes the lowest `precision` decimal digits of value as a fraction (".5" with trailing zeros
// trimmed, nothing when they are all zero) to the end of buf[0, end); returns the new start and
// leaves the remaining integer part in value.
std::size_t putFraction(char* buf, std::size_t end, std::uint64_t& value, int precision) {
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(value % 10);
    printed = printed || digit != 0;
    if (printed)
      buf[--end] = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (printed)
    buf[--end] = '.';
  return end;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0")
    return std::chrono::nanoseconds{0};
  if (text.empty())
    return std::nullopt;

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!isDigit(text.front()) && text.front() != '.')
      return std::nullopt;

    const std::size_t before = text.size();
    const std::optional<std::uint64_t> whole = takeInteger(text);
    if (!whole)
      return std::nullopt;
    const bool hasWhole = text.size() != before;

    std::string_view fraction;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      std::size_t n = 0;
      while (n < text.size() && isDigit(text[n]))
        ++n;
      fraction = text.substr(0, n);
      text.remove_prefix(n);
    }
    if (!hasWhole && fraction.empty())
      return std::nullopt;  // "." or ".s": a number needs at least one digit

    std::size_t unitLength = 0;
    while (unitLength < text.size() && !isDigit(text[unitLength]) && text[unitLength] != '.')
      ++unitLength;
    const std::optional<std::uint64_t> unit = unitNanoseconds(text.substr(0, unitLength));
    if (!unit)
      return std::nullopt;  // missing or unknown unit
    text.remove_prefix(unitLength);

    if (*whole > kMaxMagnitude / *unit)
      return std::nullopt;
    std::uint64_t pair = *whole * *unit;
    const std::uint64_t part = fractionNanoseconds(fraction, *unit);
    if (part > kMaxMagnitude - pair)
      return std::nullopt;
    pair += part;
    if (pair > kMaxMagnitude - total)
      return std::nullopt;
    total += pair;
  }

  using Rep = std::chrono::nanoseconds::rep;
  if (negative) {
    if (total == kMaxMagnitude)
      return std::chrono::nanoseconds{std::numeric_limits<Rep>::min()};
    return std::chrono::nanoseconds{-static_cast<Rep>(total)};
  }
  if (total == kMaxMagnitude)
    return std::nullopt;
  return std::chrono::nanoseconds{static_cast<Rep>(total)};
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // The longest text, of the minimum value, is "-2562047h47m16.854775808s" (25 bytes).
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const bool negative = d.count() < 0;
  // Two's-complement negation in unsigned arithmetic also covers the minimum value.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative)
    u = ~u + 1;

  if (u < kSecond) {
    if (u == 0)
      return "0s";
    buf[--w] = 's';
    int precision = 0;
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      precision = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, written backwards
      buf[--w] = '\xC2';
    } else {
      precision = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf.data(), w, u, precision);
    w = putInteger(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf.data(), w, u, 9);
    w = putInteger(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInteger(buf.data(), w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInteger(buf.data(), w, u);
      }
    }
  }
  if (negative)
    buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace quorvia::util
