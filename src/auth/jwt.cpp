#include "auth/jwt.hpp"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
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
// token's JSON costs no stack; the members of the object itself (all a usual token has) are
// visited without the list of pending values.
template <class Object, class Visit>
void forEachNumber(Object& object, Visit visit) {
  using Value =
      std::conditional_t<std::is_const_v<Object>, const boost::json::value, boost::json::value>;
  std::vector<Value*> pending;
  const auto visitOrQueue = [&](Value& value) {
    if (value.is_number()) {
      visit(value);
    } else if (value.is_array() || value.is_object()) {
      pending.push_back(&value);
    }
  };
  for (auto& member : object)
    visitOrQueue(member.value());
  while (!pending.empty()) {
    Value* value = pending.back();
    pending.pop_back();
    if (auto* array = value->if_array()) {
      for (auto& element : *array)
        visitOrQueue(element);
    } else if (auto* nested = value->if_object()) {
      for (auto& member : *nested)
        visitOrQueue(member.value());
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

// The memory of one token's header and claims: a single block, so that parsing them (each key
// of a JSON object is an allocation of its own) costs one allocation. Released with the last
// object that uses it; it never frees before that, which suits the few bytes of a token.
class TokenMemory final : public boost::json::memory_resource {
 public:
  TokenMemory() : arena_(inline_.data(), inline_.size()) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    return arena_.allocate(bytes, align);
  }
  void do_deallocate(void* /*p*/, std::size_t /*bytes*/, std::size_t /*align*/) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  // Enough for the tokens this service issues; a larger one goes on in blocks of the heap.
  alignas(std::max_align_t) std::array<unsigned char, 1024> inline_{};
  boost::json::monotonic_resource arena_;
};

// Decodes a base64url segment (no padding) and parses it as one JSON object in memory. scratch
// holds the decoded bytes; the thread's own, so a request allocates nothing for them.
util::Result<boost::json::object> decodeObject(std::string_view segment, std::string_view name,
                                               const boost::json::storage_ptr& memory) {
  thread_local std::string scratch;
  if (!util::base64UrlDecodeInto(segment, scratch))
    return malformed(std::string(name) + " is not valid base64url");
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(scratch, ec, memory);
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

util::Result<Token> JWTAuthenticator::verify(std::string_view text) const {
  const std::size_t firstDot = text.find('.');
  const std::size_t secondDot =
      firstDot == std::string_view::npos ? firstDot : text.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || text.find('.', secondDot + 1) != text.npos)
    return malformed("token must have 3 segments");
  const std::string_view signingInput = text.substr(0, secondDot);

  const boost::json::storage_ptr memory = boost::json::make_shared_resource<TokenMemory>();
  auto header = decodeObject(text.substr(0, firstDot), "header", memory);
  if (!header)
    return header.error();
  auto claims = decodeObject(signingInput.substr(firstDot + 1), "claims", memory);
  if (!claims)
    return claims.error();
  // Move-constructed, so both keep the token's memory (assignment would copy them out of it).
  Token token{std::move(*header), std::move(*claims), {}, {}, false};
  if (!numbersToDouble(token.claims))
    return malformed("claims hold a number out of range");

  // The algorithm is settled before any key is looked up or any signature checked.
  const boost::json::value* alg = token.header.if_contains("alg");
  if (alg == nullptr)
    return unverifiable("signing method (alg) is missing");
  if (!alg->is_string())
    return unverifiable("signing method (alg) is not a text");
  const std::string_view method = alg->get_string();
  if (!isKnownMethod(method))
    return unverifiable("signing method (alg) is unknown");
  if (method != kAllowedMethod)
    return unverifiable("signing method " + std::string(method) + " is not allowed");
  token.method = method;

  thread_local std::string signature;
  if (!util::base64UrlDecodeInto(text.substr(secondDot + 1), signature))
    return malformed("signature is not valid base64url");

  const auto key = keyFor(method);
  if (!key)
    return key.error();
  std::string expected = util::hmacSha256(*key, signingInput);
  if (!util::constantTimeEqual(signature, expected))
    return util::Error::New("token signature is invalid");
  token.signature = std::move(expected);  // the same bytes as the decoded signature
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
