#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"

namespace quorvia::log {

// One key-value pair of a log entry. Strings and errors are written as JSON strings, integers
// and finite doubles as numbers, bools as true/false; a null C string and an empty Error as null.
//
// The key, and a string value passed as a view, const char* or const std::string&, are
// referenced, not copied: they must outlive the Field, which holds for the usual
// logger.info("msg", {{"key", value}}) call. A std::string rvalue is moved into the Field.
class Field {
 public:
  Field(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Field(std::string_view key, const char* value) : key_(key) {
    if (value != nullptr)
      value_ = std::string_view(value);
  }
  Field(std::string_view key, const std::string& value)
      : key_(key), value_(std::string_view(value)) {}
  Field(std::string_view key, std::string&& value) : key_(key), value_(std::move(value)) {}
  Field(std::string_view key, bool value) : key_(key), value_(value) {}
  Field(std::string_view key, double value) : key_(key), value_(value) {}
  Field(std::string_view key, const util::Error& value) : key_(key), value_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view key, T value)
      : key_(key) {
    if constexpr (std::is_signed_v<T>)
      value_ = static_cast<std::int64_t>(value);
    else
      value_ = static_cast<std::uint64_t>(value);
  }
  // A char would read as a number; pass a string instead.
  Field(std::string_view key, char value) = delete;

  std::string_view key() const noexcept { return key_; }

  // Appends ,"key":value to out.
  void appendTo(std::string& out) const;

 private:
  std::string_view key_;
  std::variant<std::monostate, std::string_view, std::string, std::int64_t, std::uint64_t, double,
               bool, util::Error>
      value_;
};

}  // namespace quorvia::log
