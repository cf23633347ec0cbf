#pragma once

#include <string_view>

namespace quorvia::log {

// The file part of a line's "caller": the path relative to the last "src/" folder of the
// source tree, or, for files outside it, the last folder and the file name.
std::string_view callerFile(std::string_view path) noexcept;

}  // namespace quorvia::log
