/*
 * Lets a function return either a value or an Error through one type. Whether value_ is filled
 * decides success, so callers test ok() before they use value(), * or ->, which do not check.
 */
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "util/error.hpp"

namespace quorvia::util {

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // The error must be a set one; an empty Error would describe a failure without a cause.
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  const Error& error() const noexcept { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quorvia::util
