/*
 * Renders a log field as a JSON member with a leading comma, so the object must already hold a
 * member before it. The type held by the value picks the format at compile time: text is escaped
 * like the key, numbers go through to_chars.
 */
#include "log/field.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "util/json_string.hpp"

namespace quorvia::log {
namespace {

template <class T>
void appendNumber(std::string& out, T value) {
  // A double's shortest form takes at most 24 characters, as in -2.2250738585072014e-308, and a
  // 64-bit integer at most 20.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace

void Field::appendTo(std::string& out) const {
  out += ',';
  util::appendJsonString(out, key_);
  out += ':';
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<V, std::string_view> ||
                             std::is_same_v<V, std::string>) {
          util::appendJsonString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          // Needs its own branch, because to_chars does not accept bool.
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no NaN or infinity; they are written as strings instead.
          if (std::isnan(v))
            out += "\"NaN\"";
          else if (std::isinf(v))
            out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
          else
            appendNumber(out, v);
        } else if constexpr (std::is_same_v<V, util::Error>) {
          if (v)
            util::appendJsonString(out, v.text());
          else
            out += "null";
        } else {
          appendNumber(out, v);
        }
      },
      value_);
}

}  // namespace quorvia::log
