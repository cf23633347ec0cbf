#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvia::db {

// A timestamptz as the server writes it in ISO style ("2025-06-11 11:30:22.123456+00", offsets
// such as "+05:30" or "-03", in the connection's time zone) as RFC 3339 text: the letter T
// between date and time, the fraction without trailing zeros (no point when it is zero), Z for
// a zero offset and +hh:mm or -hh:mm otherwise (seconds of historical offsets are dropped).
// Texts of another shape (infinity, dates before the common era) come back unchanged.
std::string rfc3339FromPostgres(std::string_view text);

// The moment in UTC with microseconds, in a form that PostgreSQL reads as a timestamptz.
std::string timestampText(std::chrono::system_clock::time_point at);

}  // namespace quorvia::db
