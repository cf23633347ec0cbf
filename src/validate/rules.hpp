#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvia::validate {

enum class RuleKind { required, omitempty, min, max, email, eqfield, password };

// One rule of a field as written in its descriptor, e.g. "max=100".
struct Rule {
  RuleKind kind;
  std::string_view name;       // "max": the tag that a failure line names
  std::string_view param;      // "100"; empty for rules without a parameter
  std::int64_t bound = 0;      // min and max: the parsed parameter
  std::size_t otherField = 0;  // eqfield: index of the compared field in the record's fields()
};

// Parses a descriptor's comma-separated rules text, in the order written; an empty text has no
// rules. The texts are fixed in the source, so a defect (unknown rule, missing or malformed
// parameter, empty entry) is a programming error and aborts through ruleDefect. The views in
// the result point into rules.
std::vector<Rule> parseRules(std::string_view record, std::string_view field,
                             std::string_view rules);

// Reports a defective rule of record.field on standard error and aborts the process. It runs
// when a record's rules are learned, so the defect shows at the first use of the record (or at
// start-up through learn), whatever the build type.
[[noreturn]] void ruleDefect(std::string_view record, std::string_view field, std::string_view rule,
                             std::string_view problem);

}  // namespace quorvia::validate
