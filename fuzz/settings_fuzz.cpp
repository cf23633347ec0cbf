// The four setting readers on a variable set from the input, and the duration text. The first
// byte picks the reader (0 GetString, 1 GetInt, 2 GetDuration, 3 GetBool, 4 parseDuration, 5
// formatDuration of the next eight bytes); with bit 7 set the variable is absent. The rest is
// the variable's value (up to its first NUL byte, as the environment cannot hold one).
//
// Beyond "no crash": each reader gives the value or the fallback exactly as its grammar says,
// checked against an independent reading here; parsed duration text and written durations
// read back to the same value.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "env/env.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/decimal.hpp"
#include "util/duration.hpp"

namespace {

using namespace quorvia;
using fuzz::u128;
using std::chrono::nanoseconds;

constexpr const char* kVariable = "QUORVIA_FUZZ_SETTING";
constexpr u128 kMaxMagnitude = u128{1} << 63;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<bool> referenceBool(std::string_view text) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes)
      return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no)
      return false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> unitNanoseconds(std::string_view unit) {
  if (unit == "ns")
    return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
    return 1000;
  if (unit == "ms")
    return 1000000;
  if (unit == "s")
    return 1000000000;
  if (unit == "m")
    return 60000000000;
  if (unit == "h")
    return 3600000000000;
  return std::nullopt;
}

// The duration grammar, read independently. The value is worked out exactly when no fraction
// has more than 18 digits; otherwise only whether the text is well-formed is known.
struct ReferenceDuration {
  bool wellFormed = false;
  std::optional<nanoseconds> value;  // set when wellFormed, exact, and within the range
  bool exact = true;
};

ReferenceDuration referenceDuration(std::string_view text) {
  ReferenceDuration result;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") {
    result.wellFormed = true;
    result.value = nanoseconds{0};
    return result;
  }
  if (text.empty())
    return result;
  u128 total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    u128 whole = 0;
    std::size_t digits = 0;
    while (pos < text.size() && isDigit(text[pos])) {
      whole =
          std::min<u128>(whole * 10 + static_cast<unsigned>(text[pos] - '0'), kMaxMagnitude + 1);
      ++pos;
      ++digits;
    }
    u128 fraction = 0;
    u128 scale = 1;
    std::size_t fractionDigits = 0;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      while (pos < text.size() && isDigit(text[pos])) {
        if (fractionDigits < 18) {
          fraction = fraction * 10 + static_cast<unsigned>(text[pos] - '0');
          scale *= 10;
        } else if (text[pos] != '0') {
          result.exact = false;
        }
        ++pos;
        ++fractionDigits;
      }
    }
    if (digits + fractionDigits == 0)
      return result;
    const std::size_t unitStart = pos;
    while (pos < text.size() && !isDigit(text[pos]) && text[pos] != '.')
      ++pos;
    const auto unit = unitNanoseconds(text.substr(unitStart, pos - unitStart));
    if (!unit)
      return result;
    total += whole * *unit + fraction * *unit / scale;
    total = std::min(total, kMaxMagnitude + 1);
  }
  result.wellFormed = true;
  if (!result.exact || total > kMaxMagnitude || (!negative && total == kMaxMagnitude))
    return result;
  using Rep = nanoseconds::rep;
  if (total == kMaxMagnitude) {
    result.value = nanoseconds{std::numeric_limits<Rep>::min()};
  } else {
    const auto magnitude = static_cast<Rep>(total);
    result.value = nanoseconds{negative ? -magnitude : magnitude};
  }
  return result;
}

// setenv keeps every value it was ever given, which millions of runs would pile up; putenv of
// one buffer of our own, rewritten in place and never freed, keeps none.
constexpr std::size_t kMaxValue = 1 << 16;

void setVariable(std::string_view value) {
  static std::array<char, kMaxValue + 64> entry;
  const std::string_view name = kVariable;
  char* end = std::copy(name.begin(), name.end(), entry.begin());
  *end++ = '=';
  end = std::copy(value.begin(), value.end(), end);
  *end = '\0';
  putenv(entry.data());
}

void checkRoundTrip(nanoseconds d) {
  const std::string text = util::formatDuration(d);
  const auto back = util::parseDuration(text);
  FUZZ_CHECK(back && *back == d, text);
}

void checkParse(std::string_view text) {
  const auto parsed = util::parseDuration(text);
  const ReferenceDuration reference = referenceDuration(text);
  if (!reference.wellFormed) {
    FUZZ_CHECK(!parsed, text);
    return;
  }
  if (reference.exact) {
    FUZZ_CHECK(parsed.has_value() == reference.value.has_value(), text);
    if (parsed)
      FUZZ_CHECK(*parsed == *reference.value, text);
  }
  if (parsed)
    checkRoundTrip(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const unsigned mode = data[0] & 0x7F;
  const bool absent = (data[0] & 0x80) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (mode % 6 == 5) {
    std::array<unsigned char, 8> bytes{};
    std::memcpy(bytes.data(), input.data(), std::min(input.size(), bytes.size()));
    std::int64_t count = 0;
    std::memcpy(&count, bytes.data(), sizeof count);
    checkRoundTrip(nanoseconds{count});
    return 0;
  }
  input = input.substr(0, std::min(input.find('\0'), kMaxValue));
  if (mode % 6 == 4) {
    checkParse(input);
    return 0;
  }

  const std::string value(input);
  if (absent) {
    unsetenv(kVariable);
  } else {
    setVariable(value);
  }
  switch (mode % 6) {
    case 0:
      FUZZ_CHECK(env::GetString(kVariable, "fallback") == (absent ? "fallback" : value), value);
      break;
    case 1: {
      const std::int64_t fallback = 20;
      const auto reference = absent ? std::nullopt : fuzz::decimalInteger(value);
      FUZZ_CHECK(env::GetInt(kVariable, fallback) == reference.value_or(fallback), value);
      break;
    }
    case 2: {
      const nanoseconds fallback = std::chrono::minutes(15);
      const auto parsed = absent ? std::nullopt : util::parseDuration(value);
      FUZZ_CHECK(env::GetDuration(kVariable, "15m") == parsed.value_or(fallback), value);
      checkParse(value);
      break;
    }
    default: {
      const auto reference = absent ? std::nullopt : referenceBool(value);
      FUZZ_CHECK(env::GetBool(kVariable, true) == reference.value_or(true), value);
      FUZZ_CHECK(env::GetBool(kVariable, false) == reference.value_or(false), value);
      break;
    }
  }
  return 0;
}
