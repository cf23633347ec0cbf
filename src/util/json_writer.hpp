#pragma once

#include <algorithm>
#include <boost/json/fwd.hpp>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/json_string.hpp"
#include "util/json_traits.hpp"
#include "util/record.hpp"

namespace quorvia::util {

// Text that already is JSON and is inserted into the output as it stands (a cached document, for
// instance). The writer does not check it.
struct RawJson {
  std::string text;
};

// Appends value as compact JSON (no indentation, no spaces) to out. Supported: texts (escaped by
// appendJsonString), bool, integers, floating-point numbers (NaN and infinities become null),
// std::optional (nullopt is null), std::vector (an array), maps with text keys (members sorted by
// key), records (members in declaration order, embedded records at the same level),
// boost::json values (object members sorted by key), RawJson, nullptr and pointers to any of
// these (a null pointer is null).
template <class T>
void appendJson(std::string& out, const T& value);

template <class T>
std::string toJson(const T& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

// The shortest text that reads back as the same number; exponent form below 1e-6 and from 1e21.
void appendJsonNumber(std::string& out, double value);
void appendJsonNumber(std::string& out, float value);

void appendJsonValue(std::string& out, const boost::json::value& value);
void appendJsonValue(std::string& out, const boost::json::object& value);
void appendJsonValue(std::string& out, const boost::json::array& value);

namespace json_detail {

template <class T>
concept CharType = std::same_as<T, char> || std::same_as<T, signed char> ||
    std::same_as<T, unsigned char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>;

template <class T>
concept MapLike = requires(const T& map) {
  typename T::key_type;
  typename T::mapped_type;
  map.begin()->first;
  map.begin()->second;
}
&&TextLike<typename T::key_type>;

// Maps whose iteration order already is the byte order of their keys.
template <class T>
concept ByteOrderedMap = MapLike<T> && requires {
  typename T::key_compare;
} &&(std::same_as<typename T::key_compare, std::less<typename T::key_type>> ||
     std::same_as<typename T::key_compare,
                  std::less<>>)&&(std::same_as<typename T::key_type, std::string> ||
                                  std::same_as<typename T::key_type, std::string_view>);

// Whether every key of record T (not those of its embedded records) needs no escaping; settled
// at compile time, so the writer can copy such keys as they stand.
template <Record T>
consteval bool keysArePlain() {
  bool plain = true;
  std::apply(
      [&](const auto&... descriptor) {
        const auto keyIsPlain = [](const auto& field) {
          if constexpr (IsEmbedded<std::remove_cvref_t<decltype(field)>>::value) {
            return true;
          } else {
            return isPlainJsonText(field.key);
          }
        };
        ((plain = plain && keyIsPlain(descriptor)), ...);
      },
      T::fields());
  return plain;
}

// Appends [,]"key": for a key that needs no escaping, in one step.
inline void appendPlainKey(std::string& out, std::string_view key, bool comma) {
  const std::size_t at = out.size();
  out.resize(at + key.size() + 3 + (comma ? 1 : 0));
  char* to = out.data() + at;
  if (comma)
    *to++ = ',';
  *to++ = '"';
  to += key.copy(to, key.size());
  *to++ = '"';
  *to = ':';
}

template <Record T>
void appendMembers(std::string& out, const T& record, bool& first) {
  forEachField<T>([&](const auto& descriptor) {
    using Descriptor = std::remove_cvref_t<decltype(descriptor)>;
    if constexpr (IsEmbedded<Descriptor>::value) {
      appendMembers(out, record.*(descriptor.member), first);
    } else {
      if constexpr (keysArePlain<T>()) {
        appendPlainKey(out, descriptor.key, !first);
      } else {
        if (!first)
          out += ',';
        appendJsonString(out, descriptor.key);
        out += ':';
      }
      first = false;
      appendJson(out, record.*(descriptor.member));
    }
  });
}

template <class Map>
void appendMap(std::string& out, const Map& map) {
  out += '{';
  bool first = true;
  const auto member = [&](std::string_view key, const auto& mapped) {
    if (!first)
      out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendJson(out, mapped);
  };
  if constexpr (ByteOrderedMap<Map>) {
    for (const auto& [key, mapped] : map)
      member(key, mapped);
  } else {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map)
      entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (const auto* entry : entries)
      member(entry->first, entry->second);
  }
  out += '}';
}

}  // namespace json_detail

template <class T>
void appendJson(std::string& out, const T& value) {
  using namespace json_detail;
  if constexpr (std::same_as<T, RawJson>) {
    out += value.text;
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    appendMembers(out, value, first);
    out += '}';
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    out += "null";
  } else if constexpr (TextLike<T>) {
    appendJsonString(out, std::string_view(value));
  } else if constexpr (std::same_as<T, const char*> || std::same_as<T, char*>) {
    if (value == nullptr) {
      out += "null";
    } else {
      appendJsonString(out, std::string_view(value));
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) {
      out += "null";
    } else {
      appendJson(out, *value);
    }
  } else if constexpr (CharType<T>) {
    static_assert(kAlwaysFalse<T>, "write a character as a text, not as a number");
  } else if constexpr (std::integral<T>) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  } else if constexpr (std::same_as<T, double> || std::same_as<T, float>) {
    appendJsonNumber(out, value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      appendJson(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first)
        out += ',';
      first = false;
      appendJson(out, static_cast<const typename T::value_type&>(element));
    }
    out += ']';
  } else if constexpr (MapLike<T>) {
    appendMap(out, value);
  } else if constexpr (std::same_as<T, boost::json::value> ||
                       std::same_as<T, boost::json::object> ||
                       std::same_as<T, boost::json::array>) {
    appendJsonValue(out, value);
  } else {
    static_assert(kAlwaysFalse<T>, "appendJson: no JSON form for this type");
  }
}

}  // namespace quorvia::util
