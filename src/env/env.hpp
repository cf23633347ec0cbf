#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvia::env {

// Typed readers of the process environment. None of them logs or fails: a variable that is
// absent or does not parse yields the fallback.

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

}  // namespace quorvia::env
