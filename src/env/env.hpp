#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::env {

// Typed readers of the process environment. None of them logs or fails: a variable that is
// absent or does not parse yields the fallback. A value that does not parse is also noted in
// the IgnoredValues of the calling thread, when there is one, so that start-up can warn of it.

// The value as it stands, also when it is empty; fallback only when the variable is absent.
std::string GetString(std::string_view key, std::string_view fallback);

// An optional "+" or "-" and one or more decimal digits, nothing else, within the signed
// 64-bit range.
std::int64_t GetInt(std::string_view key, std::int64_t fallback);

// Duration text as util::parseDuration reads it ("15m", "1h30m"). The fallback is duration text
// too and is read by the same rules; a fallback that does not parse counts as zero.
std::chrono::nanoseconds GetDuration(std::string_view key, std::string_view fallback);

// True for exactly "1", "t", "T", "TRUE", "true", "True"; false for exactly "0", "f", "F",
// "FALSE", "false", "False"; the fallback for anything else, the empty value included.
bool GetBool(std::string_view key, bool fallback);

// A value that was present but did not parse, so that the fallback took its place.
struct IgnoredValue {
  std::string variable;
  std::string value;
  std::string fallback;  // written as the setting is: "30", "24h", "true"
};

// While one lives, the readers called on its thread add to it each value that they replace by
// the fallback; a nested one takes over until it ends. Readers with none note nothing.
class IgnoredValues {
 public:
  IgnoredValues();
  ~IgnoredValues();
  IgnoredValues(const IgnoredValues&) = delete;
  IgnoredValues& operator=(const IgnoredValues&) = delete;

  const std::vector<IgnoredValue>& values() const { return values_; }

 private:
  friend void noteIgnored(std::string_view key, std::string_view value, std::string fallback);
  IgnoredValues* outer_;
  std::vector<IgnoredValue> values_;
};

}  // namespace quorvia::env
