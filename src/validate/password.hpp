#pragma once

#include <string_view>

namespace quorvia::validate {

// The rule "password": between 8 and 72 bytes of UTF-8 (72 is what bcrypt reads), with at least
// one upper-case letter (Lu), one lower-case letter (Ll), one number (Nd, Nl, No) and one
// punctuation mark or symbol (P*, S*). Each code point counts for the first of these classes it
// belongs to; other categories (title-case and other letters, marks, spaces, controls) count for
// none. A byte that is not valid UTF-8 is taken as U+FFFD, which is a symbol.
bool validatePassword(std::string_view text);

}  // namespace quorvia::validate
