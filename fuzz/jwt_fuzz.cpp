// Token validation. The first byte picks what the rest is:
//   0: a token text, validated as it stands;
//   1: a header and a claims JSON text separated by the first newline, which the target signs
//      with the service's secret, so that the rules past the signature are reached;
//   2: a claims JSON object, which the target signs with GenerateToken.
//
// Beyond "no crash": a signed token passes exactly when the rules (HS256, a finite "exp" in the
// future, "nbf" not in the future, the audience and issuer for access tokens) say it should,
// worked out here independently; a validated token's claims are what its claims segment holds,
// numbers as doubles; an access token that passes also passes as a refresh token; an issued
// token validates to the claims it was given.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authenticator.hpp"
#include "fuzz/support/app.hpp"
#include "fuzz/support/check.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"

namespace {

using namespace quorvia;
namespace json = boost::json;

const auth::Authenticator& authenticator() {
  static const auto instance = fuzz::newAuthenticator();
  return *instance;
}

std::optional<json::object> parseObject(std::string_view text) {
  json::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object())
    return std::nullopt;
  return std::move(value.get_object());
}

// The claims as validation hands them out: every number a double. Nothing when a number is not
// finite.
std::optional<json::value> asDoubles(json::value value) {
  if (value.is_int64())
    return json::value(static_cast<double>(value.get_int64()));
  if (value.is_uint64())
    return json::value(static_cast<double>(value.get_uint64()));
  if (value.is_double())
    return std::isfinite(value.get_double()) ? std::optional(value) : std::nullopt;
  if (auto* array = value.if_array()) {
    for (auto& element : *array) {
      auto converted = asDoubles(element);
      if (!converted)
        return std::nullopt;
      element = std::move(*converted);
    }
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) {
      auto converted = asDoubles(member.value());
      if (!converted)
        return std::nullopt;
      member.value() = std::move(*converted);
    }
  }
  return value;
}

// A time claim: absent (or 0), a number, or of the wrong type.
struct Time {
  bool present = false;
  bool wrongType = false;
  double seconds = 0;
};

Time timeClaim(const json::object& claims, std::string_view name) {
  const json::value* value = claims.if_contains(name);
  if (value == nullptr)
    return {};
  if (!value->is_number())
    return {false, true, 0};
  const double number = value->to_number<double>();
  if (number == 0)
    return {};
  return {true, false, std::floor(number)};
}

bool timesPass(const json::object& claims) {
  const auto now = static_cast<double>(fuzz::kNowSeconds);
  const Time exp = timeClaim(claims, "exp");
  const Time nbf = timeClaim(claims, "nbf");
  return exp.present && now < exp.seconds && !nbf.wrongType && !(nbf.present && now < nbf.seconds);
}

bool audiencePasses(const json::object& claims) {
  const json::value* aud = claims.if_contains("aud");
  if (aud == nullptr)
    return false;
  std::vector<std::string_view> texts;
  if (aud->is_string()) {
    texts.emplace_back(aud->get_string());
  } else if (aud->is_array()) {
    for (const auto& element : aud->get_array()) {
      if (!element.is_string())
        return false;
      texts.emplace_back(element.get_string());
    }
  } else {
    return false;
  }
  return std::find(texts.begin(), texts.end(), fuzz::kTokenAudience) != texts.end();
}

bool issuerPasses(const json::object& claims) {
  const json::value* iss = claims.if_contains("iss");
  return iss != nullptr && iss->is_string() && iss->get_string() == fuzz::kTokenIssuer;
}

// What validation of a correctly signed token with these segments must give: the claims as
// handed out, or nothing when the token must be refused.
struct Expected {
  std::optional<json::value> claims;  // nothing: refused by both rules
  bool access = false;                // passes the access rules as well
};

Expected expectedFor(std::string_view headerText, std::string_view claimsText) {
  Expected expected;
  const auto header = parseObject(headerText);
  const auto claims = parseObject(claimsText);
  if (!header || !claims)
    return expected;
  const json::value* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string() || alg->get_string() != "HS256")
    return expected;
  auto converted = asDoubles(*claims);
  if (!converted || !timesPass(converted->get_object()))
    return expected;
  expected.access = audiencePasses(*claims) && issuerPasses(*claims);
  expected.claims = std::move(converted);
  return expected;
}

void checkValidation(std::string_view token, const Expected* expected) {
  const auto refresh = authenticator().ValidateRefreshToken(token);
  const auto access = authenticator().ValidateToken(token);
  if (access)
    FUZZ_CHECK(refresh, "an access token that fails the refresh rules");
  if (expected) {
    FUZZ_CHECK(refresh.ok() == expected->claims.has_value(),
               refresh ? std::string("accepted") : refresh.error().text());
    FUZZ_CHECK(access.ok() == expected->access,
               access ? std::string("accepted") : access.error().text());
  }
  if (!refresh)
    return;
  // The claims handed out are those of the claims segment.
  FUZZ_CHECK(refresh->valid && refresh->method == "HS256", token);
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  const auto claimsText = util::base64UrlDecode(token.substr(first + 1, second - first - 1));
  FUZZ_CHECK(claimsText, token);
  const auto claims = parseObject(*claimsText);
  FUZZ_CHECK(claims, token);
  const auto converted = asDoubles(*claims);
  FUZZ_CHECK(converted && json::value(refresh->claims) == *converted, token);
  FUZZ_CHECK(refresh->signature == util::hmacSha256(fuzz::kTokenSecret, token.substr(0, second)),
             token);
  if (expected)
    FUZZ_CHECK(json::value(refresh->claims) == *expected->claims, token);
}

std::string signedToken(std::string_view headerText, std::string_view claimsText) {
  std::string token = util::base64UrlEncode(headerText);
  token += '.';
  token += util::base64UrlEncode(claimsText);
  const std::string mac = util::hmacSha256(fuzz::kTokenSecret, token);
  token += '.';
  token += util::base64UrlEncode(mac);
  return token;
}

void checkIssued(std::string_view claimsText) {
  const auto claims = parseObject(claimsText);
  if (!claims)
    return;
  const auto token = authenticator().GenerateToken(*claims);
  const auto converted = asDoubles(*claims);
  // Only claims without a number JSON cannot write fail to sign.
  FUZZ_CHECK(token.ok() == converted.has_value(), claimsText);
  if (!token)
    return;
  const std::size_t first = token->find('.');
  const std::size_t second = token->find('.', first + 1);
  const Expected expected =
      expectedFor(R"({"alg":"HS256","typ":"JWT"})",
                  *util::base64UrlDecode(token->substr(first + 1, second - first - 1)));
  checkValidation(*token, &expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkValidation(input, nullptr);
      break;
    case 1: {
      const std::size_t newline = input.find('\n');
      const std::string_view header = newline == std::string_view::npos
                                          ? R"({"alg":"HS256","typ":"JWT"})"
                                          : input.substr(0, newline);
      const std::string_view claims =
          newline == std::string_view::npos ? input : input.substr(newline + 1);
      const Expected expected = expectedFor(header, claims);
      checkValidation(signedToken(header, claims), &expected);
      break;
    }
    default:
      checkIssued(input);
      break;
  }
  return 0;
}
