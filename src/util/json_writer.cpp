/*
 * Writes floating-point numbers and Boost.JSON values as compact JSON appended to the caller's
 * string. A value is dispatched on its kind; arrays and objects pass their elements back to that
 * dispatch, so the recursion goes as deep as the value is nested.
 */
#include "util/json_writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>

namespace quorvia::util {
namespace {

// The exponent form is used for very small and very large magnitudes only, as in JavaScript, so
// ordinary values read naturally (0.5, 120, 1500000) and an exponent never has a leading zero.
template <class Float>
void appendFloat(std::string& out, Float value, Float lowest, Float highest) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const Float magnitude = std::fabs(value);
  // Zero is below lowest but must print as 0, hence the separate test. The bounds also keep the
  // fixed form short enough for buffer, which 1e300 written out in full would not be.
  const bool exponent = magnitude != 0 && (magnitude < lowest || magnitude >= highest);
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // to_chars writes at least two exponent digits (1e-07); keep the short form 1e-7.
  const std::size_t e = text.find('e');
  // In 1e-07 the e is at index 1 of 5 characters, so 1e- is copied and then the 7. 1e-10 has no
  // zero to drop, and positive exponents start at 21.
  if (e != std::string_view::npos && text.size() - e == 4 && text[e + 1] == '-' &&
      text[e + 2] == '0') {
    out.append(text.substr(0, e + 2));
    out += text[e + 3];
    return;
  }
  out.append(text);
}

void appendObject(std::string& out, const boost::json::object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object)
    members.push_back(&member);
  // Keys are unique within an object, so the sorted order does not depend on the order of
  // insertion.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out += '{';
  bool first = true;
  for (const auto* member : members) {
    if (!first)
      out += ',';
    first = false;
    appendJsonString(out, member->key());
    out += ':';
    appendJsonValue(out, member->value());
  }
  out += '}';
}

}  // namespace

void appendJsonNumber(std::string& out, double value) {
  appendFloat(out, value, 1e-6, 1e21);
}

// Staying in float gives the shortest digits for a float: 0.1F becomes 0.1, while widening it to
// double would give 0.10000000149011612.
void appendJsonNumber(std::string& out, float value) {
  appendFloat(out, value, 1e-6F, 1e21F);
}

void appendJsonValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    // Integers do not pass through double, which would round 9007199254740993.
    case boost::json::kind::int64:
      appendJson(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      appendJson(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      appendJsonNumber(out, value.get_double());
      break;
    case boost::json::kind::string:
      appendJsonString(out, value.get_string());
      break;
    case boost::json::kind::array:
      appendJsonValue(out, value.get_array());
      break;
    case boost::json::kind::object:
      appendObject(out, value.get_object());
      break;
  }
}

void appendJsonValue(std::string& out, const boost::json::object& value) {
  appendObject(out, value);
}

void appendJsonValue(std::string& out, const boost::json::array& value) {
  out += '[';
  bool first = true;
  for (const auto& element : value) {
    if (!first)
      out += ',';
    first = false;
    appendJsonValue(out, element);
  }
  out += ']';
}

}  // namespace quorvia::util
