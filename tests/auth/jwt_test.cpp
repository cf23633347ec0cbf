/*
 * Exercises the token authenticator from outside: tokens are issued by it or built by hand, then
 * passed to its two validators, and the exact error texts are compared. The fixture gives its
 * authenticator a clock fixed at kNow, so expiry rules can be tested to the second, and only the
 * last test reads the real clock. The hand-built tokens come from craft, which signs whatever
 * header and claims it is given, so a refusal can be pinned on one chosen defect. Tables carry a
 * separate expected error for access and refresh validation where the two differ, because the
 * audience and issuer rules apply to access tokens only.
 */
#include "auth/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "util/crypto.hpp"

namespace quorvia::auth {
namespace {

constexpr std::string_view kSecret = "s3cr3t-signing-key";
constexpr std::string_view kAudience = "quorvia-clients";
constexpr std::string_view kIssuer = "quorvia-api";
// The moment at which the fixture's clock stands still. Expected texts below spell out numbers
// derived from it, such as 1700003600 for one hour later, so changing it means changing those
// literals too.
constexpr std::int64_t kNow = 1'700'000'000;
// Compared byte for byte with the decoded first segment of issued tokens, so member order and the
// absence of spaces matter here.
constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";

std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// How a crafted token is signed.
enum class Signing { hs256, hs256OtherSecret, hs512, none };

// Computed here with OpenSSL directly, so that a token can carry a genuine HS512 signature. Its
// refusal then comes from the algorithm and not from a broken signature.
std::string hmacSha512(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  // HMAC writes the digest into mac and its length into size, 64 bytes for SHA-512, although the
  // buffer has room for the largest digest OpenSSL knows.
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &size);
  // The length is passed explicitly because a digest may contain zero bytes, which would otherwise
  // end the string early.
  return std::string(reinterpret_cast<const char*>(mac.data()), size);
}

// A token with exactly this header and these claims, signed correctly for `signing`.
std::string craft(std::string_view header, std::string_view claims,
                  Signing signing = Signing::hs256) {
  // The signature covers the encoded segments joined by a dot, not the raw JSON, so both are
  // encoded before signing.
  std::string input = util::base64UrlEncode(header) + "." + util::base64UrlEncode(claims);
  std::string signature;
  switch (signing) {
    case Signing::hs256:
      signature = util::hmacSha256(kSecret, input);
      break;
    case Signing::hs256OtherSecret:
      signature = util::hmacSha256("another-secret", input);
      break;
    case Signing::hs512:
      signature = hmacSha512(kSecret, input);
      break;
    // The signature stays empty, yet the dot before it is still written. The token keeps three
    // segments and gets past the segment count to the rule under test.
    case Signing::none:
      break;
  }
  return input + "." + util::base64UrlEncode(signature);
}

// Cuts at each dot and keeps empty pieces, so the size of the result is the number of dots plus
// one: "a..b" gives "a", "" and "b", and an empty token gives one empty piece.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The condition both finds the next dot and stores its position, and start then moves just past
  // it. When no dot is left, the remainder is added after the loop.
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(token.substr(start, dot - start));
  parts.push_back(token.substr(start));
  return parts;
}

// Undecodable input yields a marker text instead of an exception or an empty string, so a failed
// comparison shows what went wrong.
std::string decode(std::string_view segment) {
  return util::base64UrlDecode(segment).value_or("<not base64url>");
}

Claims accessClaims() {
  // Inserted out of name order on purpose: the token must not depend on it.
  return Claims{{"sub", 42},   {"nbf", kNow},        {"iss", kIssuer},
                {"iat", kNow}, {"exp", kNow + 3600}, {"aud", kAudience}};
}

// Carries neither "aud" nor "iss", which is why ValidateToken refuses such a token while
// ValidateRefreshToken accepts it. The expiry is 1700000000 + 604800 = 1700604800, the number
// written out in the expected texts.
Claims refreshClaims() {
  return Claims{{"sub", 42}, {"exp", kNow + 7 * 24 * 3600}};
}

// GoogleTest constructs a new fixture object for each test, so the tests do not share an
// authenticator.
class JwtTest : public ::testing::Test {
 protected:
  std::shared_ptr<Authenticator> auth = NewJWTAuthenticator(
      std::string(kSecret), std::string(kAudience), std::string(kIssuer), [] { return at(kNow); });

  // Uses EXPECT and not ASSERT because ASSERT macros can only be used in functions returning void.
  // After a failure it returns an empty string, so callers go on with a token that cannot
  // validate.
  std::string generate(const Claims& claims) {
    auto token = auth->GenerateToken(claims);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(token.ok()) << token.error().text();
    return token.ok() ? *token : std::string();
  }
};

TEST_F(JwtTest, IssuedTokensHaveTheFixedHeaderAndClaimsInNameOrder) {
  const std::string access = generate(accessClaims());
  auto refresh = auth->GenerateRefreshToken(refreshClaims());
  ASSERT_TRUE(refresh.ok());

  const auto accessParts = split(access);
  ASSERT_EQ(accessParts.size(), 3U);
  EXPECT_EQ(decode(accessParts[0]), kHs256Header);
  // The claims were inserted starting with "sub" but are expected sorted by name, without spaces
  // and with integers written plainly.
  EXPECT_EQ(decode(accessParts[1]), R"({"aud":"quorvia-clients","exp":1700003600,"iat":1700000000,)"
                                    R"("iss":"quorvia-api","nbf":1700000000,"sub":42})");
  // Recomputes the signature over the segments exactly as they appear in the token. Signing
  // re-serialized JSON instead could hide a difference between what was signed and what was sent.
  EXPECT_EQ(decode(accessParts[2]),
            util::hmacSha256(kSecret, accessParts[0] + "." + accessParts[1]));
  // Tokens use base64url without padding, so no "=" may appear in any segment.
  EXPECT_EQ(access.find('='), std::string::npos);

  const auto refreshParts = split(*refresh);
  ASSERT_EQ(refreshParts.size(), 3U);
  EXPECT_EQ(decode(refreshParts[0]), kHs256Header);
  EXPECT_EQ(decode(refreshParts[1]), R"({"exp":1700604800,"sub":42})");
}

// JSON has no way to write NaN or infinity, so generation must report an error instead of issuing
// a token that no parser could read. Both generating methods are held to this.
TEST_F(JwtTest, GenerateRefusesClaimsThatHaveNoJsonForm) {
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Claims claims = refreshClaims();
    claims["exp"] = bad;
    EXPECT_FALSE(auth->GenerateToken(claims).ok());
    EXPECT_FALSE(auth->GenerateRefreshToken(claims).ok());
  }
}

// Integers go in and doubles come out: validation turns numbers in the claims into doubles, also
// inside nested lists, so code reading them must not expect an integer kind.
TEST_F(JwtTest, ValidatedTokenCarriesHeaderClaimsAsDoublesAndSignature) {
  Claims claims = accessClaims();
  // The value 2^64 - 1 needs more digits than a double holds exactly, so only its kind is checked
  // further down, not its value.
  claims["big"] = std::numeric_limits<std::uint64_t>::max();
  claims["nested"] = boost::json::object{{"list", boost::json::array{1, 2.5}}};
  const std::string text = generate(claims);

  // A full access token also satisfies the refresh rules, so one text can go through both
  // validators and must yield the same parsed content.
  for (const bool access : {true, false}) {
    const auto token = access ? auth->ValidateToken(text) : auth->ValidateRefreshToken(text);
    ASSERT_TRUE(token.ok()) << token.error().text();
    EXPECT_TRUE(token->valid);
    EXPECT_EQ(token->method, "HS256");
    EXPECT_EQ(token->header.at("alg"), "HS256");
    EXPECT_EQ(token->header.at("typ"), "JWT");
    // Must be an ASSERT: get_double requires that the value already holds a double, so the test
    // may not go on to the next line otherwise.
    ASSERT_TRUE(token->claims.at("sub").is_double());
    EXPECT_EQ(token->claims.at("sub").get_double(), 42.0);
    EXPECT_TRUE(token->claims.at("big").is_double());
    const auto& list = token->claims.at("nested").at("list").as_array();
    // The element was written as the integer 1, so this shows that the conversion reaches lists
    // inside objects.
    EXPECT_TRUE(list.at(0).is_double());
    EXPECT_EQ(token->claims.at("aud"), boost::json::value(kAudience));
    const auto parts = split(text);
    // The returned signature is the decoded raw bytes, not the base64url text of the third
    // segment.
    EXPECT_EQ(token->signature, util::hmacSha256(kSecret, parts[0] + "." + parts[1]));
  }
}

// One crafted token with the outcome expected from each validator. The two error texts are
// separate because a token may be good enough for refresh and still fail the access rules on "aud"
// or "iss".
struct ValidateCase {
  std::string name;
  std::string header;
  std::string claims;
  Signing signing;
  std::string accessError;   // empty: ValidateToken accepts it
  std::string refreshError;  // empty: ValidateRefreshToken accepts it
};

// Claims of a valid access token with `extra` members replacing or adding to them.
std::string accessJson(const boost::json::object& extra) {
  boost::json::object claims{{"aud", kAudience}, {"exp", kNow + 3600}, {"iat", kNow},
                             {"iss", kIssuer},   {"nbf", kNow},        {"sub", 42}};
  // Assigning through the key replaces a member that exists and adds one that does not. With
  // {{"exp", 0}} the other five claims stay valid, so only "exp" can cause a failure.
  for (const auto& member : extra)
    claims[member.key()] = member.value();
  return boost::json::serialize(claims);
}

// Removes the member entirely, which is a different case from setting it to null: an absent "exp"
// is reported as required, a null one as not being a number.
std::string accessJsonWithout(std::string_view name) {
  boost::json::object claims = boost::json::parse(accessJson({})).as_object();
  // Boost.JSON fills the gap with the last member, so the order of the rest may change. No case
  // here depends on claim order.
  claims.erase(name);
  return boost::json::serialize(claims);
}

TEST_F(JwtTest, ValidationAppliesAlgorithmSignatureAndClaimRules) {
  const std::string h = std::string(kHs256Header);
  const std::string ok = accessJson({});
  const std::string badSig = "token signature is invalid";
  // Every failed claim rule is appended to this prefix, separated by ", " and in the order exp,
  // nbf, aud, iss. A case with several failures therefore has to list them in that order.
  const std::string claimsErr = "token has invalid claims: ";
  // Worked values: an "exp" of kNow + 0.9 loses its fraction, becomes 1700000000, equals the clock
  // and so counts as expired, while kNow + 1 still passes. The text 1.7000036e9 is 1700003600, a
  // valid time written differently. 1e400 lies beyond the largest double, about 1.8e308, and is
  // reported as malformed instead of as a failed claim rule. An HS512 header over an HS256
  // signature reports the algorithm, not the signature.
  const std::vector<ValidateCase> cases = {
      {"valid access token", h, ok, Signing::hs256, "", ""},
      {"header without typ", R"({"alg":"HS256"})", ok, Signing::hs256, "", ""},
      // signature and algorithm
      {"another secret", h, ok, Signing::hs256OtherSecret, badSig, badSig},
      {"HS512 signed as HS512", R"({"alg":"HS512","typ":"JWT"})", ok, Signing::hs512,
       "token is unverifiable: signing method HS512 is not allowed",
       "token is unverifiable: signing method HS512 is not allowed"},
      {"HS512 header over an HS256 signature", R"({"alg":"HS512","typ":"JWT"})", ok, Signing::hs256,
       "token is unverifiable: signing method HS512 is not allowed",
       "token is unverifiable: signing method HS512 is not allowed"},
      {"none without signature", R"({"alg":"none","typ":"JWT"})", ok, Signing::none,
       "token is unverifiable: signing method none is not allowed",
       "token is unverifiable: signing method none is not allowed"},
      {"HS256 without signature", h, ok, Signing::none, badSig, badSig},
      {"alg in other case", R"({"alg":"hs256"})", ok, Signing::hs256,
       "token is unverifiable: signing method (alg) is unknown",
       "token is unverifiable: signing method (alg) is unknown"},
      {"alg missing", R"({"typ":"JWT"})", ok, Signing::hs256,
       "token is unverifiable: signing method (alg) is missing",
       "token is unverifiable: signing method (alg) is missing"},
      {"alg not a text", R"({"alg":["HS256"]})", ok, Signing::hs256,
       "token is unverifiable: signing method (alg) is not a text",
       "token is unverifiable: signing method (alg) is not a text"},
      // exp
      {"exp is now", h, accessJson({{"exp", kNow}}), Signing::hs256, claimsErr + "token is expired",
       claimsErr + "token is expired"},
      {"exp one second ahead", h, accessJson({{"exp", kNow + 1}}), Signing::hs256, "", ""},
      {"exp fraction is dropped", h, accessJson({{"exp", kNow + 0.9}}), Signing::hs256,
       claimsErr + "token is expired", claimsErr + "token is expired"},
      {"exp written as floating point", h, R"({"exp":1.7000036e9})", Signing::hs256,
       claimsErr + "aud claim is required, iss claim is required", ""},
      {"exp 0 counts as absent", h, accessJson({{"exp", 0}}), Signing::hs256,
       claimsErr + "exp claim is required", claimsErr + "exp claim is required"},
      {"exp absent", h, accessJsonWithout("exp"), Signing::hs256,
       claimsErr + "exp claim is required", claimsErr + "exp claim is required"},
      {"exp as text", h, accessJson({{"exp", std::to_string(kNow + 3600)}}), Signing::hs256,
       claimsErr + "exp claim must be a number", claimsErr + "exp claim must be a number"},
      {"exp null", h, accessJson({{"exp", nullptr}}), Signing::hs256,
       claimsErr + "exp claim must be a number", claimsErr + "exp claim must be a number"},
      // nbf
      {"nbf one second ahead", h, accessJson({{"nbf", kNow + 1}}), Signing::hs256,
       claimsErr + "token is not valid yet", claimsErr + "token is not valid yet"},
      {"nbf absent", h, accessJsonWithout("nbf"), Signing::hs256, "", ""},
      {"nbf as text", h, accessJson({{"nbf", "now"}}), Signing::hs256,
       claimsErr + "nbf claim must be a number", claimsErr + "nbf claim must be a number"},
      {"iat is not checked", h, accessJson({{"iat", "whenever"}}), Signing::hs256, "", ""},
      // aud
      {"aud list with the audience", h,
       accessJson({{"aud", boost::json::array{"other", kAudience}}}), Signing::hs256, "", ""},
      {"aud list without the audience", h,
       accessJson({{"aud", boost::json::array{"other", "more"}}}), Signing::hs256,
       claimsErr + "token has invalid audience", ""},
      {"aud other text", h, accessJson({{"aud", "quorvia-clients2"}}), Signing::hs256,
       claimsErr + "token has invalid audience", ""},
      {"aud empty list", h, accessJson({{"aud", boost::json::array{}}}), Signing::hs256,
       claimsErr + "aud claim is required", ""},
      {"aud only empty texts", h, accessJson({{"aud", boost::json::array{"", ""}}}), Signing::hs256,
       claimsErr + "aud claim is required", ""},
      {"aud list with a number", h, accessJson({{"aud", boost::json::array{kAudience, 5}}}),
       Signing::hs256, claimsErr + "aud claim must be a text or a list of texts", ""},
      {"aud object", h, accessJson({{"aud", boost::json::object{{"a", kAudience}}}}),
       Signing::hs256, claimsErr + "aud claim must be a text or a list of texts", ""},
      // iss
      {"iss differs", h, accessJson({{"iss", "someone-else"}}), Signing::hs256,
       claimsErr + "token has invalid issuer", ""},
      {"iss as list", h, accessJson({{"iss", boost::json::array{kIssuer}}}), Signing::hs256,
       claimsErr + "iss claim must be a text", ""},
      {"iss empty", h, accessJson({{"iss", ""}}), Signing::hs256,
       claimsErr + "iss claim is required", ""},
      // kinds of token and several failures at once
      {"refresh token", h, R"({"exp":1700604800,"sub":42})", Signing::hs256,
       claimsErr + "aud claim is required, iss claim is required", ""},
      {"every claim rule fails", h,
       accessJson({{"exp", kNow - 1}, {"nbf", kNow + 60}, {"aud", "x"}, {"iss", "y"}}),
       Signing::hs256,
       claimsErr + "token is expired, token is not valid yet, token has invalid audience, "
                   "token has invalid issuer",
       claimsErr + "token is expired, token is not valid yet"},
      // segments that decode but do not hold JSON objects
      {"header is a list", "[1]", ok, Signing::hs256,
       "token is malformed: header is not a JSON object",
       "token is malformed: header is not a JSON object"},
      {"header with trailing data", std::string(kHs256Header) + "x", ok, Signing::hs256,
       "token is malformed: header is not a JSON object",
       "token is malformed: header is not a JSON object"},
      {"claims not JSON", h, "exp=1", Signing::hs256,
       "token is malformed: claims is not a JSON object",
       "token is malformed: claims is not a JSON object"},
      {"claims with invalid UTF-8", h, "{\"sub\":\"\xff\"}", Signing::hs256,
       "token is malformed: claims is not a JSON object",
       "token is malformed: claims is not a JSON object"},
      {"exp beyond a double", h, R"({"exp":1e400,"sub":42})", Signing::hs256,
       "token is malformed: claims hold a number out of range",
       "token is malformed: claims hold a number out of range"},
  };
  for (const auto& c : cases) {
    const std::string token = craft(c.header, c.claims, c.signing);
    const auto access = auth->ValidateToken(token);
    // Success is mapped to the empty text, so one comparison covers both outcomes: an unexpected
    // acceptance and an unexpected or differently worded error both fail, and the case name tells
    // which row it was.
    EXPECT_EQ(access.ok() ? "" : access.error().text(), c.accessError) << c.name;
    if (access.ok()) {
      EXPECT_TRUE(access->valid) << c.name;
    }
    const auto refresh = auth->ValidateRefreshToken(token);
    EXPECT_EQ(refresh.ok() ? "" : refresh.error().text(), c.refreshError) << c.name;
  }
}

TEST_F(JwtTest, EmptyAudienceAndIssuerSettingsSwitchThoseRulesOff) {
  const auto lenient = NewJWTAuthenticator(std::string(kSecret), "", "", [] { return at(kNow); });
  // Holds neither "aud" nor "iss". The fixture's authenticator refuses these same claims as an
  // access token in the table above, so acceptance here is due to the empty settings alone.
  const std::string refresh = craft(kHs256Header, R"({"exp":1700604800,"sub":42})");
  EXPECT_TRUE(lenient->ValidateToken(refresh).ok());
  // Without an audience setting a wrongly typed "aud" goes unchecked as well.
  EXPECT_TRUE(lenient->ValidateToken(craft(kHs256Header, accessJson({{"aud", 5}}))).ok());
}

TEST_F(JwtTest, RefusesTokensOfTheWrongShape) {
  const std::string valid = generate(accessClaims());
  const auto parts = split(valid);
  // Establishes that the unmodified token is accepted. The cases below alter it, and their
  // refusals would prove little if it were invalid to begin with.
  ASSERT_TRUE(auth->ValidateToken(valid).ok());

  // Segments carrying the "=" padding of standard base64, signed over exactly as sent, so the
  // padding is all that is wrong with them.
  const auto withPadding = [](std::string_view bytes) {
    std::string text = util::base64UrlEncode(bytes);
    // Encoded text without padding is filled up to a multiple of four: 22 bytes give 30 characters
    // and need two "=", and 19 bytes give 26 and also need two.
    while (text.size() % 4 != 0)
      text += '=';
    return text;
  };
  // Differs from craft in taking segments that are already encoded. That way padding ends up under
  // the signature, and the signature still matches the text as sent.
  const auto signedAsSent = [](const std::string& header, const std::string& claims) {
    const std::string input = header + "." + claims;
    return input + "." + util::base64UrlEncode(util::hmacSha256(kSecret, input));
  };
  const std::string padHeader = R"({"alg":"HS256","t":12})";  // 22 bytes: "==" in base64
  const std::string padClaims = R"({"exp":17000036000})";     // 19 bytes: "==" in base64
  // The same header and claims without padding must pass, so the padded variants can only fail
  // because of the padding.
  ASSERT_TRUE(auth->ValidateRefreshToken(signedAsSent(util::base64UrlEncode(padHeader),
                                                      util::base64UrlEncode(padClaims)))
                  .ok());
  // Guards the test data: if a text happened to need no padding, withPadding would return it
  // unchanged and its case would test nothing.
  ASSERT_NE(withPadding(padHeader), util::base64UrlEncode(padHeader));
  ASSERT_NE(withPadding(padClaims), util::base64UrlEncode(padClaims));

  // Holds a single error text, unlike ValidateCase, because both validators must refuse these
  // tokens with the same words.
  struct ShapeCase {
    std::string name;
    std::string token;
    std::string error;
  };
  // With "..", the empty header decodes without error and then fails as JSON. The signature of 32
  // bytes encodes to 43 characters, so one "=" is exactly what standard base64 would add, and it
  // is still refused. The last case borrows a signature made with the right secret but over other
  // claims, so it is well formed and nevertheless does not match.
  const std::vector<ShapeCase> cases = {
      {"empty", "", "token is malformed: token must have 3 segments"},
      {"two segments", parts[0] + "." + parts[1], "token is malformed: token must have 3 segments"},
      {"four segments", valid + "." + parts[2], "token is malformed: token must have 3 segments"},
      {"four segments, last empty", valid + ".", "token is malformed: token must have 3 segments"},
      {"only dots", "..", "token is malformed: header is not a JSON object"},
      {"padded header", signedAsSent(withPadding(padHeader), util::base64UrlEncode(padClaims)),
       "token is malformed: header is not valid base64url"},
      {"padded claims", signedAsSent(util::base64UrlEncode(padHeader), withPadding(padClaims)),
       "token is malformed: claims is not valid base64url"},
      {"padded signature", valid + "=", "token is malformed: signature is not valid base64url"},
      {"standard alphabet in signature", parts[0] + "." + parts[1] + ".+/+/",
       "token is malformed: signature is not valid base64url"},
      {"space in claims",
       parts[0] + "." + parts[1].substr(0, 4) + " " + parts[1].substr(4) + "." + parts[2],
       "token is malformed: claims is not valid base64url"},
      {"bearer prefix left on", "Bearer " + valid,
       "token is malformed: header is not valid base64url"},
      {"signature of another token",
       parts[0] + "." + parts[1] + "." + split(generate(refreshClaims()))[2],
       "token signature is invalid"},
  };
  for (const auto& c : cases) {
    const auto access = auth->ValidateToken(c.token);
    // Stops the test on an unexpected success, because the next line reads error(), which is meant
    // for failed results.
    ASSERT_FALSE(access.ok()) << c.name;
    EXPECT_EQ(access.error().text(), c.error) << c.name;
    const auto refresh = auth->ValidateRefreshToken(c.token);
    ASSERT_FALSE(refresh.ok()) << c.name;
    EXPECT_EQ(refresh.error().text(), c.error) << c.name;
  }
}

TEST_F(JwtTest, GarbageAndHugeInputsAreRefusedWithoutHarm) {
  constexpr std::size_t kMiB = 1 << 20;
  // The text with zero bytes is given its length of 5, since a plain literal would end at the
  // first zero. A run of 'A' is legal base64url that decodes to zero bytes, so the three-segment
  // input gets through decoding with large data before it fails.
  std::vector<std::string> inputs = {
      std::string(kMiB, '.'),
      std::string(kMiB, 'A'),
      std::string("\0.\0.\0", 5),
      std::string(kMiB, 'A') + "." + std::string(kMiB, 'A') + "." + std::string(kMiB, 'A'),
      // nesting far past the JSON parser's depth limit, in both decoded segments
      craft(std::string(100'000, '['), accessJson({})),
      craft(kHs256Header, std::string(100'000, '[') + std::string(100'000, ']')),
      craft(kHs256Header, "{\"a\":" + std::string(50'000, '[') + std::string(50'000, ']') + "}"),
  };
  std::mt19937 random(12345);  // fixed seed: the same inputs every run
  // Draws int values and casts them afterwards, because the standard does not allow character
  // types for this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  for (const std::size_t size : {1U, 3U, 17U, 300U, 5000U}) {
    for (int round = 0; round < 20; ++round) {
      std::string text(size, '\0');
      for (auto& c : text)
        c = static_cast<char>(byte(random));
      // Two dots somewhere, so most inputs reach the segment decoders.
      text[random() % size] = '.';
      // May hit the same position as the first dot, and with a size of 1 it must, which leaves the
      // text ".". Such inputs have too few segments and are refused for that.
      text[random() % size] = '.';
      inputs.push_back(std::move(text));
    }
  }
  for (const auto& input : inputs) {
    // Prints the size and not the input, which may be megabytes long or hold unprintable bytes.
    EXPECT_FALSE(auth->ValidateToken(input).ok()) << input.size();
    EXPECT_FALSE(auth->ValidateRefreshToken(input).ok()) << input.size();
  }

  // Size alone is no fault: a correctly signed token with a large claim passes.
  Claims big = accessClaims();
  big["note"] = std::string(kMiB, 'x');
  EXPECT_TRUE(auth->ValidateToken(generate(big)).ok());
  // Nesting within the parser's limit is walked without trouble.
  const std::string nested =
      "{\"exp\":1700003600,\"deep\":" + std::string(30, '[') + "1" + std::string(30, ']') + "}";
  // Thirty lists inside the object make 31 levels, deep enough to exercise the recursive number
  // conversion while the token still validates.
  EXPECT_TRUE(auth->ValidateRefreshToken(craft(kHs256Header, nested)).ok());
}

TEST(JwtClockTest, UsesTheSystemClockByDefault) {
  // Leaves out the clock argument, so the default is used. Audience and issuer are empty, and the
  // refresh validator looks at neither anyway.
  const auto auth = NewJWTAuthenticator(std::string(kSecret), "", "");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A margin of an hour on each side keeps the result independent of how long the test takes to
  // run.
  const auto hourAhead = auth->GenerateRefreshToken(Claims{{"exp", now + 3600}});
  const auto hourAgo = auth->GenerateRefreshToken(Claims{{"exp", now - 3600}});
  // Generation does not judge the expiry: a token that ended an hour ago is still issued, and only
  // validation refuses it.
  ASSERT_TRUE(hourAhead.ok() && hourAgo.ok());
  EXPECT_TRUE(auth->ValidateRefreshToken(*hourAhead).ok());
  EXPECT_FALSE(auth->ValidateRefreshToken(*hourAgo).ok());
}

}  // namespace
}  // namespace quorvia::auth
