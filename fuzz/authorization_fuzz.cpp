// The "Authorization" header as the bearer-token and basic-authentication middleware read it.
// The first byte picks the middleware (bit 0: basic); the rest is the header's value.
//
// Beyond "no crash": the header splits into exactly two parts at its one space or not at all; a
// request passes the basic middleware exactly when the header is "Basic " and the one canonical
// base64 text of the configured "user:password"; a request passes the bearer middleware only
// with a token that validates and names an existing user, who is then the request's caller;
// every refusal is the fixed 401 reply of its middleware.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "api/authorization.hpp"
#include "fuzz/support/app.hpp"
#include "fuzz/support/check.hpp"
#include "util/base64.hpp"

namespace {

using namespace quorvia;

// Beast keeps a header value below 64 KiB.
constexpr std::size_t kMaxValue = 60000;

api::api& app() {
  static const auto instance = fuzz::newApp();
  return *instance;
}

void checkSplit(std::string_view value) {
  const auto parts = api::splitAuthorization(value);
  const auto spaces = std::count(value.begin(), value.end(), ' ');
  FUZZ_CHECK(parts.has_value() == (spaces == 1), value);
  if (parts) {
    FUZZ_CHECK(std::string(parts->scheme) + " " + std::string(parts->credential) == value, value);
  }
  const auto bearer = api::bearerToken(value);
  FUZZ_CHECK(bearer.has_value() == (parts && parts->scheme == "Bearer"), value);
}

// Strict base64 has one text per value: whatever decodes encodes back to the same text.
void checkBase64(std::string_view text) {
  if (const auto bytes = util::base64Decode(text))
    FUZZ_CHECK(util::base64Encode(*bytes) == text, text);
  if (const auto bytes = util::base64UrlDecode(text))
    FUZZ_CHECK(util::base64UrlEncode(*bytes) == text, text);
}

struct Outcome {
  bool passed = false;
  http::Response reply;
};

Outcome run(const http::Handler& handler, http::Request& r) {
  Outcome outcome;
  fuzz::runHandler(handler, r, outcome.reply);
  outcome.passed = outcome.reply.status() == 204;
  return outcome;
}

// The handler behind the middleware: 204 with the caller's id, if any.
http::Handler passed() {
  return [](http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
    if (const store::User* user = api::api::getUserFromContext(r))
      w.setHeader("X-Caller", std::to_string(user->ID));
    w.writeHeader(204);
    co_return;
  };
}

void checkBasic(http::Request& r, std::string_view value) {
  static const http::Handler handler = app().BasicAuthMiddleware()(passed());
  const std::string expected =
      "Basic " + util::base64Encode(std::string(fuzz::kBasicUsername) + ":" +
                                    std::string(fuzz::kBasicPassword));
  const Outcome outcome = run(handler, r);
  FUZZ_CHECK(outcome.passed == (value == expected), value);
  if (!outcome.passed) {
    FUZZ_CHECK(outcome.reply.status() == 401, value);
    FUZZ_CHECK(outcome.reply.message().body() == "{\"error\":\"basic unauthorized\"}\n", value);
    FUZZ_CHECK(
        outcome.reply.header("WWW-Authenticate") == "Basic realm=\"restricted\", charset=\"UTF-8\"",
        value);
  }
}

void checkBearer(http::Request& r, std::string_view value) {
  static const http::Handler handler = app().AuthTokenMiddleware(passed());
  const Outcome outcome = run(handler, r);
  std::optional<std::int64_t> subject;
  if (const auto token = api::bearerToken(value)) {
    if (const auto validated = app().authenticator->ValidateToken(*token))
      subject = api::subjectID(validated->claims);
  }
  const bool userExists = subject && (*subject == 1 || *subject == 2);
  FUZZ_CHECK(outcome.passed == userExists, value);
  if (outcome.passed) {
    FUZZ_CHECK(outcome.reply.header("X-Caller") == std::to_string(*subject), value);
  } else {
    FUZZ_CHECK(outcome.reply.status() == 401, value);
    FUZZ_CHECK(outcome.reply.message().body() == "{\"error\":\"unauthorized\"}\n", value);
    FUZZ_CHECK(outcome.reply.header("WWW-Authenticate").empty(), value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxValue)
    return 0;
  const bool basic = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::Request r;
  r.message.method(boost::beast::http::verb::get);
  r.message.target(basic ? "/v1/debug/vars" : "/v1/users/me");
  r.message.set(boost::beast::http::field::authorization, input);
  // What the middleware sees: Beast trims the value's surrounding white space.
  const std::string value(r.header("Authorization"));

  checkSplit(value);
  if (const auto parts = api::splitAuthorization(value))
    checkBase64(parts->credential);
  if (basic) {
    checkBasic(r, value);
  } else {
    checkBearer(r, value);
  }
  return 0;
}
