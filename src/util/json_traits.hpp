#pragma once

#include <optional>
#include <type_traits>
#include <vector>

namespace quorvia::util::json_detail {

// Type tests shared by the JSON writer and reader.

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

}  // namespace quorvia::util::json_detail
