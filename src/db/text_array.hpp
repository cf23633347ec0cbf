#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvia::db {

// PostgreSQL's text form of a one-dimensional text[]: every element quoted, with backslash and
// double quote escaped, so that empty texts, spaces, commas, braces and the word NULL survive.
std::string encodeTextArray(const std::vector<std::string>& values);

// Reads a one-dimensional text[] as the server writes it ({}, {a,"b c"}, ...). A NULL element,
// a nested array or malformed text is an error: none of them fits a list of texts.
util::Result<std::vector<std::string>> decodeTextArray(std::string_view text);

}  // namespace quorvia::db
