#pragma once

#include <string>
#include <string_view>

namespace quorvia::util {

// Appends text with the escapes of a double-quoted Go-style literal, without the quotation marks:
// '"' and '\' get a backslash, control characters become \n, \t, \x1b and the like, code points
// that are not graphic (format characters such as the bidirectional overrides and isolates
// U+202A-U+202E and U+2066-U+2069, separators, unassigned ones) become \uXXXX or \UXXXXXXXX and
// bytes that are not valid UTF-8 \xff. Letters, marks, numbers, punctuation, symbols and the
// ASCII space stay as they are, so the result can neither end a quoted part nor hide text.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace quorvia::util
