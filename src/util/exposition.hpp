#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvia::util {

// The kinds of metric family that the text exposition format (version 0.0.4) names.
enum class MetricType { counter, gauge, histogram };

// One label of a sample. Names are the writer's own constants; values may be any text and are
// escaped.
struct Label {
  std::string_view name;
  std::string_view value;
};

// Writes metric families in the text exposition format, version 0.0.4, as scrapers read it:
// "# HELP" and "# TYPE" once per family, then its samples, one per line. The caller names the
// families and keeps each family's samples together; the writer escapes help texts and label
// values and writes numbers in a form every parser reads back exactly.
class ExpositionWriter {
 public:
  // "text/plain; version=0.0.4; charset=utf-8".
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  explicit ExpositionWriter(std::string& out) : out_(out) {}

  void family(std::string_view name, std::string_view help, MetricType type);

  // name may carry a suffix of its family (_bucket, _sum, _count of a histogram).
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }

 private:
  void sampleStart(std::string_view name, std::initializer_list<Label> labels);

  std::string& out_;
};

// Whether name may name a metric: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool isMetricName(std::string_view name);

// A value as the format writes it: integers without fraction or exponent, others in the
// shortest form that reads back the same, +Inf, -Inf and NaN by those names.
void appendMetricValue(std::string& out, double value);

}  // namespace quorvia::util
