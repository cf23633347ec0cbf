/*
 * Builds metrics text by appending to the caller's string. family writes the two header lines,
 * then each sample call writes one line: sampleStart puts down the name, labels and separating
 * space, and the number and line feed follow. Names go out unchecked, so a name not known to be
 * valid has to pass isMetricName first.
 */
#include "util/exposition.hpp"

#include <charconv>
#include <cmath>

namespace quorvia::util {
namespace {

std::string_view typeName(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::histogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "untyped";
}

// Help texts escape backslash and line feed; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quoteToo) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoteToo) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

}  // namespace

bool isMetricName(std::string_view name) {
  // Digits are allowed only after the first character: a1 passes, 1a does not.
  if (name.empty() || !isNameStart(name.front()))
    return false;
  for (const char c : name) {
    if (!isNameStart(c) && !(c >= '0' && c <= '9'))
      return false;
  }
  return true;
}

void appendMetricValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buffer[32];
  // Counters and most gauges are whole numbers: written as integers up to 2^53, where a double
  // still holds every integer exactly.
  constexpr double kExactIntegers = 9007199254740992.0;
  // The range test keeps the cast to long long defined. Without this branch 1000000.0 would come
  // out as 1e+06; negative zero loses its sign here.
  if (value == std::floor(value) && std::fabs(value) <= kExactIntegers) {
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value)).ptr;
    out.append(buffer, end);
    return;
  }
  // The shortest form of a double takes at most 24 characters, so the buffer cannot overflow.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void ExpositionWriter::family(std::string_view name, std::string_view help, MetricType type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

void ExpositionWriter::sampleStart(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() != 0) {
    out_ += '{';
    bool first = true;
    for (const Label& label : labels) {
      if (!first)
        out_ += ',';
      first = false;
      out_ += label.name;
      out_ += "=\"";
      appendEscaped(out_, label.value, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              double value) {
  sampleStart(name, labels);
  appendMetricValue(out_, value);
  out_ += '\n';
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              std::uint64_t value) {
  // Written without going through double, which would round counts above 2^53. The largest value
  // has 20 digits and fits the buffer.
  sampleStart(name, labels);
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  out_ += '\n';
}

}  // namespace quorvia::util
