#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::util {

// Duration text as settings are written: an optional sign, then one or more pairs of a decimal
// number (with an optional fraction, such as "1.5", ".5" or "1.") and a unit, with nothing in
// between: "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h". "0" alone (also with a
// sign) is zero. Fractions are converted exactly and truncated to whole nanoseconds. Gives no
// value for empty text, a number without a unit, an unknown unit, any other character, or a
// value outside the signed 64-bit nanosecond range.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The reverse: "0s" for zero; below one second the smallest fitting unit of "ns", "µs" and "ms"
// with a trimmed fraction ("1.5ms", "2µs"); from one second on hours, minutes and seconds, of
// which only the leading zero parts are left out ("1m0s", "1.5s", "1h30m0s"). Negative values
// start with "-". Every value of the range, its minimum included, is written.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace quorvia::util
