/*
 * Turns environment variables into typed settings. Each reader fetches the raw text through
 * lookup; the integer, duration and boolean readers then parse it strictly, and an absent or
 * unparsable value gives way to the caller's fallback. Unparsable values also go through
 * noteIgnored to the collector that currentIgnored points to. Collectors form a per-thread stack
 * linked by outer_, so they must end in the reverse order of their creation and on the thread that
 * created them.
 */
#include "env/env.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "util/duration.hpp"

namespace quorvia::env {
namespace {

// The innermost living collector of this thread, null when there is none.
thread_local IgnoredValues* currentIgnored = nullptr;

// The variable's value, or nothing when it is absent. getenv needs a terminated name, so a key
// with a NUL byte names no variable.
std::optional<std::string_view> lookup(std::string_view key) {
  if (key.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string name(key);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr)
    return std::nullopt;
  // The view points into the environment's own storage, not into name, so it outlives this call
  // but not a later change to the variable.
  return std::string_view(value);
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would also take a second sign after the first, so the digits are checked here.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The magnitude is read as unsigned so that the minimum value fits as well.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // A number past the unsigned 64-bit range ends here, with ec set to result_out_of_range.
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  using Limits = std::numeric_limits<std::int64_t>;
  constexpr auto kMax = static_cast<std::uint64_t>(Limits::max());
  if (negative) {
    if (magnitude > kMax + 1)
      return std::nullopt;
    // The minimum is a case of its own because its magnitude, 9223372036854775808, is one more
    // than int64_t can hold and so cannot be cast first and negated afterwards.
    return magnitude == kMax + 1 ? Limits::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax)
    return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> parseBool(std::string_view text) {
  constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end())
    return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end())
    return false;
  return std::nullopt;
}

}  // namespace

IgnoredValues::IgnoredValues() : outer_(currentIgnored) {
  currentIgnored = this;
}

IgnoredValues::~IgnoredValues() {
  currentIgnored = outer_;
}

// Only the innermost collector receives the note; outer ones don't see it. Key and value are
// copied, so the notes stay valid when the environment changes.
void noteIgnored(std::string_view key, std::string_view value, std::string fallback) {
  if (currentIgnored != nullptr)
    currentIgnored->values_.push_back({std::string(key), std::string(value), std::move(fallback)});
}

std::string GetString(std::string_view key, std::string_view fallback) {
  return std::string(lookup(key).value_or(fallback));
}

std::int64_t GetInt(std::string_view key, std::int64_t fallback) {
  const std::optional<std::string_view> value = lookup(key);
  if (!value)
    return fallback;
  if (const auto parsed = parseInt(*value))
    return *parsed;
  // An empty value arrives here too: it is present but has no digits, so it is noted, while an
  // absent variable returned above without a note.
  noteIgnored(key, *value, std::to_string(fallback));
  return fallback;
}

std::chrono::nanoseconds GetDuration(std::string_view key, std::string_view fallback) {
  const std::chrono::nanoseconds parsedFallback =
      util::parseDuration(fallback).value_or(std::chrono::nanoseconds{0});
  const std::optional<std::string_view> value = lookup(key);
  if (!value)
    return parsedFallback;
  if (const auto parsed = util::parseDuration(*value))
    return *parsed;
  // The note keeps the fallback as the caller wrote it, such as "24h", not as a count of
  // nanoseconds.
  noteIgnored(key, *value, std::string(fallback));
  return parsedFallback;
}

bool GetBool(std::string_view key, bool fallback) {
  const std::optional<std::string_view> value = lookup(key);
  if (!value)
    return fallback;
  if (const auto parsed = parseBool(*value))
    return *parsed;
  noteIgnored(key, *value, fallback ? "true" : "false");
  return fallback;
}

}  // namespace quorvia::env
