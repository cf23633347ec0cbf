// The cross-origin layer: which requests are answered here, and the headers of each reply.

#include "http/middleware/cors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/handler_call.hpp"

namespace quorvia::http::middleware {
namespace {

using testing::callHandler;
using testing::makeRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The service's settings.
CorsOptions serviceOptions() {
  return {.allowedOrigins = {"https://*", "http://*"},
          .allowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"},
          .allowedHeaders = {"Accept", "Authorization", "Content-Type", "X-CSRF-Token"},
          .exposedHeaders = {"Link"},
          .maxAgeSeconds = 300};
}

// The reply's Vary and Access-Control-* headers, in order.
Headers corsHeaders(const Response& w) {
  // Repeated fields stay separate entries, so the three Vary headers of a preflight reply are
  // compared one by one and in order.
  Headers found;
  for (const auto& field : w.message()) {
    const std::string name(field.name_string());
    if (name == "Vary" || name.starts_with("Access-Control-"))
      found.emplace_back(name, std::string(field.value()));
  }
  return found;
}

// The flag passedOn says whether the next handler must run, and the expected status follows from
// it. The reply list is complete: a Vary or Access-Control header that is not listed fails the
// case.
struct Case {
  std::string name;
  std::string method;
  Headers request;
  bool passedOn;
  Headers reply;
};

// A preflight's answer depends on these three request headers, so a cache must keep replies apart
// by them. They are expected on refused preflights too, whereas an ordinary request gets "Vary:
// Origin" alone.
const Headers kPreflightVary = {{"Vary", "Origin"},
                                {"Vary", "Access-Control-Request-Method"},
                                {"Vary", "Access-Control-Request-Headers"}};

// Works on a copy, so the shared list stays unchanged for the other cases. The Vary entries go
// first because the comparison respects order.
Headers withVary(Headers extra) {
  Headers all = kPreflightVary;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

// Sends each case through a new Cors layer around a stub handler. A preflight is an OPTIONS
// request that also names a method in Access-Control-Request-Method; the layer answers it itself,
// and without that header OPTIONS goes on like any other request. A refusal is visible through the
// missing Access-Control headers, not through an error status.
TEST(Cors, AnswersPreflightsAndMarksOtherReplies) {
  const std::vector<Case> cases = {
      {"preflight for an allowed method",
       "OPTIONS",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "DELETE"}},
       false,
       withVary({{"Access-Control-Allow-Origin", "https://app.example"},
                 {"Access-Control-Allow-Methods", "DELETE"},
                 {"Access-Control-Max-Age", "300"}})},
      {"preflight for PATCH, which is not allowed",
       "OPTIONS",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "PATCH"}},
       false,
       kPreflightVary},
      {"preflight method in small letters",
       "OPTIONS",
       {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "put"}},
       false,
       withVary({{"Access-Control-Allow-Origin", "http://localhost:5173"},
                 {"Access-Control-Allow-Methods", "PUT"},
                 {"Access-Control-Max-Age", "300"}})},
      {"preflight origin in capitals is echoed as sent",
       "OPTIONS",
       {{"Origin", "HTTPS://App.Example"}, {"Access-Control-Request-Method", "GET"}},
       false,
       withVary({{"Access-Control-Allow-Origin", "HTTPS://App.Example"},
                 {"Access-Control-Allow-Methods", "GET"},
                 {"Access-Control-Max-Age", "300"}})},
      {"preflight headers come back canonical",
       "OPTIONS",
       {{"Origin", "https://app.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type,x-csrf-token, origin"}},
       false,
       withVary({{"Access-Control-Allow-Origin", "https://app.example"},
                 {"Access-Control-Allow-Methods", "POST"},
                 {"Access-Control-Allow-Headers", "Content-Type, X-Csrf-Token, Origin"},
                 {"Access-Control-Max-Age", "300"}})},
      {"preflight with a header that is not allowed",
       "OPTIONS",
       {{"Origin", "https://app.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "Content-Type, X-Custom"}},
       false,
       kPreflightVary},
      {"preflight without origin",
       "OPTIONS",
       {{"Access-Control-Request-Method", "GET"}},
       false,
       kPreflightVary},
      {"preflight from origin null",
       "OPTIONS",
       {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"}},
       false,
       kPreflightVary},
      {"preflight from another scheme",
       "OPTIONS",
       {{"Origin", "ftp://files.example"}, {"Access-Control-Request-Method", "GET"}},
       false,
       kPreflightVary},
      {"OPTIONS without a requested method is an ordinary request",
       "OPTIONS",
       {{"Origin", "https://app.example"}},
       true,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://app.example"},
        {"Access-Control-Expose-Headers", "Link"}}},
      {"GET from an allowed origin",
       "GET",
       {{"Origin", "https://app.example"}},
       true,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://app.example"},
        {"Access-Control-Expose-Headers", "Link"}}},
      {"PATCH from an allowed origin",
       "PATCH",
       {{"Origin", "https://app.example"}},
       true,
       {{"Vary", "Origin"}}},
      {"GET from origin null", "GET", {{"Origin", "null"}}, true, {{"Vary", "Origin"}}},
      {"GET without origin", "GET", {}, true, {{"Vary", "Origin"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    // The next layer refuses, as the rate limiter would: its reply keeps the headers.
    const Handler next = [&](Request&, Response& w) -> boost::asio::awaitable<void> {
      reached = true;
      w.writeHeader(429);
      co_return;
    };
    auto r = makeRequest(c.method, "/v1/users/me", c.request);
    const Response w = callHandler(Cors(serviceOptions())(next), r);
    EXPECT_EQ(reached, c.passedOn);
    // The stub's 429 cannot be mistaken for the layer's own reply, which is 200 for granted and
    // refused preflights alike.
    EXPECT_EQ(w.status(), c.passedOn ? 429u : 200u);
    EXPECT_EQ(w.message().body(), "");
    EXPECT_EQ(corsHeaders(w), c.reply);
  }
}

TEST(Cors, CanonicalHeaderKeys) {
  // The first letter and each letter after a hyphen become capitals and the others small; an empty
  // part, as in "x--y", is allowed. A space cannot occur in a header name, so "bad header" is
  // returned unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-csrf-token", "X-Csrf-Token"},
      {"CONTENT-TYPE", "Content-Type"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {"bad header", "bad header"},
  };
  for (const auto& [name, canonical] : cases)
    EXPECT_EQ(canonicalHeaderKey(name), canonical) << name;
}

}  // namespace
}  // namespace quorvia::http::middleware
