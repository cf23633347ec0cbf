/*
 * Checks a token's decoded claims against the current time and, where the rules name them, an
 * expected audience and issuer. checkClaims runs the rules in a fixed order and passes the same
 * Failures to each, so one broken rule does not hide the next. The two time rules read their claim
 * through readTime, which separates absent from wrongly typed, and each decides for itself whether
 * absence is a failure.
 */
#include "auth/claim_rules.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <string>

#include "util/constant_time.hpp"

namespace quorvia::auth {
namespace {

enum class Presence { absent, wrongType, present };

// seconds means something only when presence is present; otherwise it stays 0.
struct TimeClaim {
  Presence presence = Presence::absent;
  double seconds = 0;  // whole seconds; the fraction is dropped
};

// The default branch takes the value for a double, so the caller must have checked is_number()
// first, as readTime does.
double asDouble(const boost::json::value& number) {
  switch (number.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(number.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(number.get_uint64());
    default:
      return number.get_double();
  }
}

// A time claim is a JSON number; the value 0 counts as absent.
TimeClaim readTime(const Claims& claims, std::string_view name) {
  const boost::json::value* value = claims.if_contains(name);
  if (value == nullptr)
    return {};
  if (!value->is_number())
    return {Presence::wrongType, 0};
  const double number = asDouble(*value);
  if (number == 0)
    return {};
  // Rounding down makes an "exp" of 100.9 count as 100, so the token is already expired at second
  // 100, while an "nbf" of 100.9 lets it pass from second 100.
  return {Presence::present, std::floor(number)};
}

class Failures {
 public:
  void add(std::string_view text) {
    if (!text_.empty())
      text_ += ", ";
    text_ += text;
  }
  util::Error error() const {
    // Empty text stands for no failure, so a rule must never add an empty message: it would be
    // lost.
    if (text_.empty())
      return {};
    return util::Error::New("token has invalid claims: " + text_);
  }

 private:
  std::string text_;
};

void checkExpiry(const Claims& claims, double now, Failures& failures) {
  const TimeClaim exp = readTime(claims, "exp");
  switch (exp.presence) {
    case Presence::absent:
      failures.add("exp claim is required");
      break;
    case Presence::wrongType:
      failures.add("exp claim must be a number");
      break;
    case Presence::present:
      // Valid only while the current time is strictly before "exp".
      if (!(now < exp.seconds))
        failures.add("token is expired");
      break;
  }
}

// An absent "nbf" passes. The bound itself is valid: with "nbf" 100 the token fails at 99 and
// passes at 100.
void checkNotBefore(const Claims& claims, double now, Failures& failures) {
  const TimeClaim nbf = readTime(claims, "nbf");
  if (nbf.presence == Presence::wrongType) {
    failures.add("nbf claim must be a number");
  } else if (nbf.presence == Presence::present && now < nbf.seconds) {
    failures.add("token is not valid yet");
  }
}

// "aud" is a text or a list of texts; it passes when one of them equals the audience. A list
// that is empty or holds only empty texts counts as absent.
void checkAudience(const Claims& claims, std::string_view audience, Failures& failures) {
  const boost::json::value* value = claims.if_contains("aud");
  // The views point into claims, which must stay unchanged until the comparison is done.
  boost::container::small_vector<std::string_view, 2> texts;  // mostly one: no allocation
  if (value != nullptr && value->is_string()) {
    texts.emplace_back(value->get_string());
  } else if (value != nullptr && value->is_array()) {
    for (const auto& element : value->get_array()) {
      if (!element.is_string()) {
        // One element of another type fails the whole list, even after a matching text; returning
        // here keeps it to one audience failure.
        failures.add("aud claim must be a text or a list of texts");
        return;
      }
      texts.emplace_back(element.get_string());
    }
  } else if (value != nullptr) {
    failures.add("aud claim must be a text or a list of texts");
    return;
  }
  bool anyText = false;
  bool match = false;
  for (const std::string_view text : texts) {
    anyText = anyText || !text.empty();
    // No early exit, so the time taken does not tell which element matched.
    match = util::constantTimeEqual(text, audience) || match;
  }
  if (!anyText) {
    failures.add("aud claim is required");
  } else if (!match) {
    failures.add("token has invalid audience");
  }
}

void checkIssuer(const Claims& claims, std::string_view issuer, Failures& failures) {
  const boost::json::value* value = claims.if_contains("iss");
  if (value != nullptr && !value->is_string()) {
    failures.add("iss claim must be a text");
  } else if (value == nullptr || value->get_string().empty()) {
    failures.add("iss claim is required");
  } else if (!util::constantTimeEqual(value->get_string(), issuer)) {
    failures.add("token has invalid issuer");
  }
}

}  // namespace

util::Error checkClaims(const Claims& claims, const ClaimRules& rules) {
  const auto now = static_cast<double>(rules.now);
  Failures failures;
  checkExpiry(claims, now, failures);
  checkNotBefore(claims, now, failures);
  // With no audience set, even an "aud" of the wrong type goes unreported; the same holds for
  // "iss" below.
  if (!rules.audience.empty())
    checkAudience(claims, rules.audience, failures);
  if (!rules.issuer.empty())
    checkIssuer(claims, rules.issuer, failures);
  return failures.error();
}

}  // namespace quorvia::auth
