#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"
#include "validate/email.hpp"
#include "validate/password.hpp"
#include "validate/rules.hpp"

// The shared validator of request payloads. Each field's descriptor (util/record.hpp) names its
// rules, applied in the order written:
//
//   required    the value is not its zero value: a text has a byte, a list an element, a number
//               is not zero, a bool is true, a nested record is not entirely zero; an optional
//               is present (whatever it holds)
//   omitempty   a zero value skips the field's remaining rules; a present optional is not zero
//   min=N max=N a text's length in code points (each invalid byte counting as one), a list's
//               number of elements, or a number's value lies on the right side of N
//   email       isEmail (validate/email.hpp)
//   eqfield=F   equals field F (the descriptor name) of the same record, of the same type
//   password    validatePassword (validate/password.hpp)
//
// An absent optional passes every rule except "required". Once a nested record's own rules
// pass, its fields are validated too, named by their path from the outer record
// ("User.Role.Name"); an embedded record's fields are named through its record name. Lists are
// not entered.
//
// Each record type's rules are parsed once, on first use, into a table that every request
// thread shares; a defective rules text aborts the process right then (see ruleDefect).

namespace quorvia::validate {

namespace detail {

template <class U>
struct OptionalTraits : std::false_type {
  using Value = U;
};
template <class U>
struct OptionalTraits<std::optional<U>> : std::true_type {
  using Value = U;
};

template <class U>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class U>
inline constexpr bool isOptional = OptionalTraits<U>::value;
// The type the rules apply to: the value of an optional, else the member itself.
template <class U>
using ValueOf = typename OptionalTraits<U>::Value;

template <class U>
concept Text = std::same_as<U, std::string>;
template <class U>
concept List = IsVector<U>::value;
template <class U>
concept Number = std::is_arithmetic_v<U> && !std::same_as<U, bool>;

template <class D>
struct FieldTraits;
template <class Owner, class Member>
struct FieldTraits<util::Field<Owner, Member>> {
  using MemberType = Member;
};
template <class D>
using MemberOf = typename FieldTraits<std::remove_cvref_t<D>>::MemberType;

template <class D>
inline constexpr bool isEmbedded = util::IsEmbedded<std::remove_cvref_t<D>>::value;

template <class U>
concept ComparableWithZero = std::default_initializable<U> && requires(const U& value) {
  {
    value == U {}
    } -> std::convertible_to<bool>;
};

template <class U>
inline constexpr bool hasZeroTest =
    isOptional<U> || Text<U> || List<U> || std::is_arithmetic_v<U> || util::Record<U> ||
    ComparableWithZero<U>;

template <class U>
bool isZero(const U& value);

// A record is zero when it equals its default value or, without ==, when every described member
// is zero (members without a zero test do not count).
template <util::Record R>
bool recordIsZero(const R& record) {
  if constexpr (ComparableWithZero<R>) {
    return record == R{};
  } else {
    bool zero = true;
    util::forEachField<R>([&](const auto& descriptor) {
      const auto& member = record.*(descriptor.member);
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (hasZeroTest<M>) {
        zero = zero && isZero(member);
      }
    });
    return zero;
  }
}

template <class U>
bool isZero(const U& value) {
  if constexpr (isOptional<U>) {
    return !value.has_value();
  } else if constexpr (Text<U> || List<U>) {
    return value.empty();
  } else if constexpr (util::Record<U>) {
    return recordIsZero(value);
  } else if constexpr (ComparableWithZero<U>) {  // numbers among them
    return value == U{};
  } else {
    return false;  // never asked: rules that need it are refused when the rules are learned
  }
}

// Whether a rule can apply to a member of type M at all.
template <class M>
bool ruleApplies(RuleKind kind) {
  using V = ValueOf<M>;
  switch (kind) {
    case RuleKind::required:
    case RuleKind::omitempty:
      return hasZeroTest<M>;
    case RuleKind::min:
    case RuleKind::max:
      return Text<V> || List<V> || Number<V>;
    case RuleKind::email:
    case RuleKind::password:
      return Text<V>;
    case RuleKind::eqfield:
      return std::equality_comparable<V>;
  }
  return false;
}

// The index of the field that rule (eqfield) of field `name` compares with; aborts when there is
// none or its value type differs.
template <util::Record T, class M>
std::size_t comparedField(std::string_view name, const Rule& rule) {
  std::optional<std::size_t> found;
  std::size_t index = 0;
  util::forEachField<T>([&](const auto& other) {
    if constexpr (!isEmbedded<decltype(other)>) {
      if (other.name == rule.param) {
        if constexpr (!std::same_as<ValueOf<M>, ValueOf<MemberOf<decltype(other)>>>) {
          ruleDefect(T::recordName, name, std::string(rule.name) + "=" + std::string(rule.param),
                     "names a field of another type");
        }
        found = index;
      }
    }
    ++index;
  });
  if (!found) {
    ruleDefect(T::recordName, name, std::string(rule.name) + "=" + std::string(rule.param),
               "names no field of the record");
  }
  return *found;
}

template <util::Record T>
const std::vector<std::vector<Rule>>& rulesOf();

// Rules per entry of T::fields(), in order (none for an embedded record). Nested record types
// are learned along, so one call finds every defect below T.
template <util::Record T>
std::vector<std::vector<Rule>> learnRules() {
  std::vector<std::vector<Rule>> table;
  util::forEachField<T>([&](const auto& descriptor) {
    if constexpr (isEmbedded<decltype(descriptor)>) {
      using Inner = std::remove_cvref_t<decltype(std::declval<const T&>().*(descriptor.member))>;
      rulesOf<Inner>();
      table.emplace_back();
    } else {
      using M = MemberOf<decltype(descriptor)>;
      std::vector<Rule> rules = parseRules(T::recordName, descriptor.name, descriptor.rules);
      for (Rule& rule : rules) {
        if (!ruleApplies<M>(rule.kind)) {
          ruleDefect(T::recordName, descriptor.name, rule.name,
                     "does not apply to the field's type");
        }
        if (rule.kind == RuleKind::eqfield) {
          rule.otherField = comparedField<T, M>(descriptor.name, rule);
        }
      }
      if constexpr (util::Record<ValueOf<M>>) {
        rulesOf<ValueOf<M>>();
      }
      table.push_back(std::move(rules));
    }
  });
  return table;
}

template <util::Record T>
const std::vector<std::vector<Rule>>& rulesOf() {
  // Initialised once, thread-safely, by the first thread that validates a T.
  static const std::vector<std::vector<Rule>> table = learnRules<T>();
  return table;
}

// -1, 0 or 1 as the value's measure (code points, elements or the number) is below, at or above
// bound.
template <class V>
int compareToBound(const V& value, std::int64_t bound) {
  if constexpr (Text<V>) {
    const std::size_t length = util::codePointCount(value);
    return std::cmp_less(length, bound) ? -1 : std::cmp_greater(length, bound) ? 1 : 0;
  } else if constexpr (List<V>) {
    return std::cmp_less(value.size(), bound) ? -1 : std::cmp_greater(value.size(), bound) ? 1 : 0;
  } else if constexpr (std::is_floating_point_v<V>) {
    const auto limit = static_cast<V>(bound);
    return value < limit ? -1 : value > limit ? 1 : 0;
  } else if constexpr (Number<V>) {
    return std::cmp_less(value, bound) ? -1 : std::cmp_greater(value, bound) ? 1 : 0;
  } else {
    return 0;  // never asked: refused when the rules are learned
  }
}

// Whether value equals field `index` of record (absent optionals equal nothing).
template <util::Record T, class V>
bool equalsField(const T& record, std::size_t index, const V& value) {
  bool equal = false;
  std::size_t position = 0;
  util::forEachField<T>([&](const auto& descriptor) {
    if constexpr (!isEmbedded<decltype(descriptor)>) {
      using M = MemberOf<decltype(descriptor)>;
      if constexpr (std::same_as<ValueOf<M>, V> && std::equality_comparable<V>) {
        if (position == index) {
          const M& other = record.*(descriptor.member);
          if constexpr (isOptional<M>) {
            equal = other.has_value() && *other == value;
          } else {
            equal = other == value;
          }
        }
      }
    }
    ++position;
  });
  return equal;
}

// A value rule (any but required and omitempty) applied to a present value.
template <util::Record T, class V>
bool passes(const Rule& rule, const V& value, const T& record) {
  switch (rule.kind) {
    case RuleKind::min:
      return compareToBound(value, rule.bound) >= 0;
    case RuleKind::max:
      return compareToBound(value, rule.bound) <= 0;
    case RuleKind::email:
    case RuleKind::password:
      // Rules of text: any other value fails them.
      if constexpr (Text<V>) {
        return rule.kind == RuleKind::email ? isEmail(value) : validatePassword(value);
      }
      return false;
    case RuleKind::eqfield:
      return equalsField(record, rule.otherField, value);
    case RuleKind::required:
    case RuleKind::omitempty:
      break;
  }
  return true;
}

inline void addFailure(std::string& lines, std::string_view path, std::string_view field,
                       std::string_view tag) {
  if (!lines.empty()) {
    lines += '\n';
  }
  lines += "Key: '";
  lines += path;
  lines += '.';
  lines += field;
  lines += "' Error:Field validation for '";
  lines += field;
  lines += "' failed on the '";
  lines += tag;
  lines += "' tag";
}

template <util::Record T>
void validateRecord(const T& record, std::string_view path, std::string& lines);

template <util::Record T, class M>
void validateField(const T& record, const M& member, const std::vector<Rule>& rules,
                   std::string_view path, std::string_view name, std::string& lines) {
  using V = ValueOf<M>;
  const V* value = nullptr;
  if constexpr (isOptional<M>) {
    value = member ? &*member : nullptr;
  } else {
    value = &member;
  }
  for (const Rule& rule : rules) {
    if (value == nullptr) {  // an absent optional
      if (rule.kind == RuleKind::required) {
        addFailure(lines, path, name, rule.name);
        return;
      }
      if (rule.kind == RuleKind::omitempty) {
        return;
      }
      continue;
    }
    if (rule.kind == RuleKind::required || rule.kind == RuleKind::omitempty) {
      if (isZero(member)) {
        if (rule.kind == RuleKind::required) {
          addFailure(lines, path, name, rule.name);
        }
        return;
      }
      continue;
    }
    if (!passes(rule, *value, record)) {
      addFailure(lines, path, name, rule.name);
      return;
    }
  }
  if constexpr (util::Record<V>) {
    if (value != nullptr) {
      std::string inner(path);
      inner += '.';
      inner += name;
      validateRecord(*value, inner, lines);
    }
  }
}

template <util::Record T>
void validateRecord(const T& record, std::string_view path, std::string& lines) {
  const std::vector<std::vector<Rule>>& table = rulesOf<T>();
  std::size_t index = 0;
  util::forEachField<T>([&](const auto& descriptor) {
    const auto& member = record.*(descriptor.member);
    if constexpr (isEmbedded<decltype(descriptor)>) {
      using Inner = std::remove_cvref_t<decltype(member)>;
      std::string inner(path);
      inner += '.';
      inner += Inner::recordName;
      validateRecord(member, inner, lines);
    } else {
      validateField(record, member, table[index], path, descriptor.name, lines);
    }
    ++index;
  });
}

}  // namespace detail

// Checks record against the rules of its fields. No error when all pass; otherwise one error
// whose text has a line per failing field, in declaration order, joined by "\n":
//   Key: 'RegisterUserPayload.Password' Error:Field validation for 'Password' failed on the
//   'required' tag
// (one line), naming the first rule of the field that failed. Safe for concurrent use.
template <util::Record T>
util::Error Validate(const T& record) {
  std::string lines;
  detail::validateRecord(record, T::recordName, lines);
  if (lines.empty()) {
    return {};
  }
  return util::Error::New(std::move(lines));
}

// Learns T's rules (and those of the records it nests) now instead of at the first Validate,
// so that start-up, not a request, meets a defective rules text.
template <util::Record T>
void learn() {
  detail::rulesOf<T>();
}

}  // namespace quorvia::validate
