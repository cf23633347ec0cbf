/*
 * Turns a field's rules text into Rule values, and ends the process with a message when the text
 * is defective. parseRules cuts the text at commas, finds each name in a fixed table through
 * findRule, checks the parameter against the table's entry and converts it to a number for min and
 * max. It leaves otherField at 0; learnRules fills that in for eqfield.
 */
#include "validate/rules.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace quorvia::validate {

namespace {

struct RuleName {
  std::string_view name;
  RuleKind kind;
  bool takesParam;
};

// A rule kind without a row here cannot be written in a descriptor: parseRules reports its name as
// unknown.
constexpr RuleName kRuleNames[] = {
    {"required", RuleKind::required, false},
    {"omitempty", RuleKind::omitempty, false},
    {"min", RuleKind::min, true},
    {"max", RuleKind::max, true},
    {"email", RuleKind::email, false},
    {"eqfield", RuleKind::eqfield, true},
    {"password", RuleKind::password, false},
};

std::optional<RuleName> findRule(std::string_view name) {
  for (const RuleName& known : kRuleNames) {
    if (known.name == name) {
      return known;
    }
  }
  return std::nullopt;
}

}  // namespace

void ruleDefect(std::string_view record, std::string_view field, std::string_view rule,
                std::string_view problem) {
  const std::string message = "quorvia::validate: field " + std::string(record) + "." +
                              std::string(field) + ": rule '" + std::string(rule) + "' " +
                              std::string(problem) + "\n";
  std::fputs(message.c_str(), stderr);
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

std::vector<Rule> parseRules(std::string_view record, std::string_view field,
                             std::string_view rules) {
  std::vector<Rule> parsed;
  // Without this return the loop would read one empty entry and abort on it as an unknown rule.
  if (rules.empty()) {
    return parsed;
  }
  for (std::size_t start = 0;;) {
    const std::size_t comma = rules.find(',', start);
    const std::string_view entry = rules.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t equals = entry.find('=');
    // Without "=" equals is npos, and substr then takes the whole entry as the name.
    const std::string_view name = entry.substr(0, equals);
    const std::string_view param =
        equals == std::string_view::npos ? std::string_view{} : entry.substr(equals + 1);

    const std::optional<RuleName> known = findRule(name);
    if (!known) {
      ruleDefect(record, field, entry, "is unknown");
    }
    if (known->takesParam && param.empty()) {
      ruleDefect(record, field, entry, "needs a parameter");
    }
    // Tests for the "=" rather than the parameter, so that "required=" is refused too.
    if (!known->takesParam && equals != std::string_view::npos) {
      ruleDefect(record, field, entry, "takes no parameter");
    }
    Rule rule{known->kind, name, param};
    if (rule.kind == RuleKind::min || rule.kind == RuleKind::max) {
      const char* end = param.data() + param.size();
      const auto [stop, status] = std::from_chars(param.data(), end, rule.bound);
      // Both checks are needed: "8x" converts to 8 without an error but stops before end, while an
      // out-of-range number is read to its end and shows only in status.
      if (status != std::errc{} || stop != end) {
        ruleDefect(record, field, entry, "needs an integer parameter");
      }
    }
    parsed.push_back(rule);
    if (comma == std::string_view::npos) {
      break;
    }
    // For "required,min=8" the comma is at 8 and the next entry starts at 9; after a trailing
    // comma the next entry is empty and is refused as unknown.
    start = comma + 1;
  }
  return parsed;
}

}  // namespace quorvia::validate
