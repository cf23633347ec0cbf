/*
 * Issues and checks HS256 tokens of the form header.claims.signature, each segment in base64url.
 * Issuing encodes a fixed header and the claims, then appends an HMAC of both, keyed with the
 * secret. Checking runs the other way: verify splits and decodes the text, settles the algorithm
 * and compares the signature, and validate then hands the decoded claims to checkClaims. Access
 * and refresh tokens take the same path and differ in the audience and issuer passed along.
 */
#include "auth/jwt.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "auth/claim_rules.hpp"
#include "util/base64.hpp"
#include "util/constant_time.hpp"
#include "util/crypto.hpp"
#include "util/json_writer.hpp"

namespace quorvia::auth {
namespace {

// The one algorithm tokens may use, compared exactly.
constexpr std::string_view kAllowedMethod = "HS256";

// The header of every token issued: exactly these two members in this order.
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";

// The JWS algorithm names (RFC 7518, and EdDSA of RFC 8037). A known name other than HS256 is
// refused as not allowed, anything else as unknown.
constexpr std::array<std::string_view, 14> kKnownMethods = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
    "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};

bool isKnownMethod(std::string_view method) {
  return std::find(kKnownMethods.begin(), kKnownMethods.end(), method) != kKnownMethods.end();
}

bool isHmacMethod(std::string_view method) {
  return method == "HS256" || method == "HS384" || method == "HS512";
}

util::Error malformed(std::string_view detail) {
  return util::Error::New("token is malformed: " + std::string(detail));
}

util::Error unverifiable(std::string_view detail) {
  return util::Error::New("token is unverifiable: " + std::string(detail));
}

// Calls visit on every number inside object, at any depth. Iterative, so the nesting of a
// token's JSON costs no stack.
template <class Object, class Visit>
void forEachNumber(Object& object, Visit visit) {
  using Value =
      std::conditional_t<std::is_const_v<Object>, const boost::json::value, boost::json::value>;
  // Holds pointers into object, so visit may replace a number in place but must not add or remove
  // members or elements, which could leave pointers dangling. Values are taken from the back, so
  // the visiting order is not the written order.
  std::vector<Value*> pending;
  for (auto& member : object)
    pending.push_back(&member.value());
  while (!pending.empty()) {
    Value* value = pending.back();
    pending.pop_back();
    if (value->is_number()) {
      visit(*value);
    } else if (auto* array = value->if_array()) {
      for (auto& element : *array)
        pending.push_back(&element);
    } else if (auto* nested = value->if_object()) {
      for (auto& member : *nested)
        pending.push_back(&member.value());
    }
  }
}

// Every number becomes a double, so callers see one number type whatever the written form. A
// number too large for a double (1e400) makes the claims unusable.
bool numbersToDouble(Claims& claims) {
  bool finite = true;
  forEachNumber(claims, [&](boost::json::value& number) {
    if (number.is_int64()) {
      // The assignment changes the kind of the stored value as well. Integers beyond 2^53 can lose
      // their last digits: 9007199254740993 becomes 9007199254740992.
      number = static_cast<double>(number.get_int64());
    } else if (number.is_uint64()) {
      number = static_cast<double>(number.get_uint64());
    } else if (!std::isfinite(number.get_double())) {
      finite = false;
    }
  });
  return finite;
}

// Integers are finite by nature, so the test is for doubles alone. Unlike numbersToDouble this
// changes nothing, so sign can run it on the caller's const claims.
bool allNumbersFinite(const Claims& claims) {
  bool finite = true;
  forEachNumber(claims, [&](const boost::json::value& number) {
    if (number.is_double() && !std::isfinite(number.get_double()))
      finite = false;
  });
  return finite;
}

// Decodes a base64url segment (no padding) and parses it as one JSON object.
util::Result<boost::json::object> decodeObject(std::string_view segment, std::string_view name) {
  const std::optional<std::string> bytes = util::base64UrlDecode(segment);
  if (!bytes)
    return malformed(std::string(name) + " is not valid base64url");
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(*bytes, ec);
  if (ec || !value.is_object())
    return malformed(std::string(name) + " is not a JSON object");
  return std::move(value.get_object());
}

}  // namespace

// An empty now selects the system clock; a caller can pass its own function to control the time
// that "exp" and "nbf" are compared with.
JWTAuthenticator::JWTAuthenticator(std::string secret, std::string aud, std::string iss, Now now)
    : secret_(std::move(secret)),
      aud_(std::move(aud)),
      iss_(std::move(iss)),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {}

util::Result<std::string> JWTAuthenticator::GenerateRefreshToken(const Claims& claims) const {
  return sign(claims);
}

util::Result<std::string> JWTAuthenticator::GenerateToken(const Claims& claims) const {
  return sign(claims);
}

// The empty audience and issuer switch those two rules off in checkClaims, so a refresh token
// needs neither claim.
util::Result<Token> JWTAuthenticator::ValidateRefreshToken(std::string_view token) const {
  return validate(token, {}, {});
}

util::Result<Token> JWTAuthenticator::ValidateToken(std::string_view token) const {
  return validate(token, aud_, iss_);
}

util::Result<std::string> JWTAuthenticator::sign(const Claims& claims) const {
  // JSON has no form for NaN or the infinities.
  if (!allNumbersFinite(claims))
    return util::Error::New("cannot serialise the claims: a number is not finite");
  std::string token = util::base64UrlEncode(kHeaderJson);
  token += '.';
  token += util::base64UrlEncode(util::toJson(claims));  // members in byte order of their names
  // The MAC covers "header.claims" as encoded, without the second dot, which is why it is computed
  // before that dot is appended. verify recomputes it over the same stretch of text.
  const std::string mac = util::hmacSha256(secret_, token);
  token += '.';
  token += util::base64UrlEncode(mac);
  return token;
}

// Proves the form, algorithm and signature of a token, not its claims: the result still has valid
// set to false. The segments are decoded before the signature is compared, so malformed content is
// reported as such even when the signature is wrong too.
util::Result<Token> JWTAuthenticator::verify(std::string_view text) const {
  const std::size_t firstDot = text.find('.');
  // Without the test for npos, firstDot + 1 would wrap to 0 and the search would start over. For
  // "a.b.c" the dots are at 1 and 3, so signingInput is "a.b", the claims are "b" and the
  // signature is "c".
  const std::size_t secondDot =
      firstDot == std::string_view::npos ? firstDot : text.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || text.find('.', secondDot + 1) != text.npos)
    return malformed("token must have 3 segments");
  const std::string_view signingInput = text.substr(0, secondDot);

  Token token;
  auto header = decodeObject(text.substr(0, firstDot), "header");
  if (!header)
    return header.error();
  token.header = std::move(*header);
  auto claims = decodeObject(signingInput.substr(firstDot + 1), "claims");
  if (!claims)
    return claims.error();
  token.claims = std::move(*claims);
  if (!numbersToDouble(token.claims))
    return malformed("claims hold a number out of range");

  // The algorithm is settled before any key is looked up or any signature checked.
  const boost::json::value* alg = token.header.if_contains("alg");
  if (alg == nullptr)
    return unverifiable("signing method (alg) is missing");
  if (!alg->is_string())
    return unverifiable("signing method (alg) is not a text");
  // A view into token.header, so the header must stay unchanged while method is in use.
  const std::string_view method = alg->get_string();
  if (!isKnownMethod(method))
    return unverifiable("signing method (alg) is unknown");
  if (method != kAllowedMethod)
    return unverifiable("signing method " + std::string(method) + " is not allowed");
  token.method = method;

  std::optional<std::string> signature = util::base64UrlDecode(text.substr(secondDot + 1));
  if (!signature)
    return malformed("signature is not valid base64url");

  const auto key = keyFor(method);
  if (!key)
    return key.error();
  // Both sides of the comparison are raw MAC bytes: the signature was decoded above and
  // hmacSha256's result is not encoded here. The input is the received text itself, not a fresh
  // encoding of the parsed JSON, which could differ in spacing or member order.
  const std::string expected = util::hmacSha256(*key, signingInput);
  if (!util::constantTimeEqual(*signature, expected))
    return util::Error::New("token signature is invalid");
  token.signature = std::move(*signature);
  return token;
}

// HS384 and HS512 would pass here, but verify has already refused them, so its list of allowed
// methods decides. The view returned points into secret_ and is valid no longer than the
// authenticator.
util::Result<std::string_view> JWTAuthenticator::keyFor(std::string_view method) const {
  if (!isHmacMethod(method))
    return util::Error::New("unexpected signing method: " + std::string(method));
  return std::string_view(secret_);
}

// The signature comes first, so claims are judged after they are known to be signed with the
// secret. valid is set last, once both steps have passed.
util::Result<Token> JWTAuthenticator::validate(std::string_view text, std::string_view audience,
                                               std::string_view issuer) const {
  auto token = verify(text);
  if (!token)
    return token;
  if (util::Error err = checkClaims(token->claims, {nowSeconds(), audience, issuer}))
    return err;
  token->valid = true;
  return token;
}

// Rounds down, as readTime does for the claims, so both sides of a comparison are whole seconds:
// 1000.9 counts as 1000.
std::int64_t JWTAuthenticator::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(now_().time_since_epoch()).count();
}

std::shared_ptr<JWTAuthenticator> NewJWTAuthenticator(std::string secret, std::string aud,
                                                      std::string iss, JWTAuthenticator::Now now) {
  return std::make_shared<JWTAuthenticator>(std::move(secret), std::move(aud), std::move(iss),
                                            std::move(now));
}

}  // namespace quorvia::auth
