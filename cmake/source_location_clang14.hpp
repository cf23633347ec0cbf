#pragma once

// Force-included by cmake/SourceLocation.cmake into builds with clang 14 (the fuzz and lint
// presets). clang 14 lacks __builtin_source_location, without which libstdc++ 12's
// <source_location> declares nothing; this fills in std::source_location from the builtins
// clang 14 does have, so the logger's call sites compile unchanged. current() is constexpr, not
// consteval: clang 14 refuses a consteval one in a default argument.

#include <source_location>

#if !__has_builtin(__builtin_source_location)
namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location location;
    location.file_ = file;
    location.function_ = function;
    location.line_ = line;
    location.column_ = column;
    return location;
  }

  constexpr source_location() noexcept = default;
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

}  // namespace std
#endif
