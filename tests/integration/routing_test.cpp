// The route table and the global layers through the real server: 404 and 405, the closed
// groups, CORS, and what the access log shows of forwarded addresses, request IDs and hostile
// hosts and targets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/suite_server.hpp"
#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

// The longest wait for one access line in accessLine, which then gives nullopt and fails the
// calling test at its ASSERT_TRUE.
constexpr auto kLogTimeout = 10s;

// One server for the whole suite; the rate limit is off so that the many requests of one
// address all get through.
class Routing : public SuiteServerTest<Routing> {
 public:
  // The server exits with status 1 when the password or the token secret is missing, so both must
  // be set although no test here logs in.
  static Environment environment() {
    return {{"BASIC_AUTH_PASSWORD", "metrics-password"},
            {"AUTH_TOKEN_SECRET", "token-secret"},
            {"RATE_LIMITER_ENABLED", "false"}};
  }
};

// Takes its list by value, so the caller's stays as it was. Only the reply's side is sorted before
// a comparison, so an expected list with several entries must be written in sorted order.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// One request and its expected reply. The allow list is compared for every status, so an empty one
// asserts that no Allow header was sent.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::vector<std::string> allow;  // for 405
  std::string body;                // checked unless empty
};

// Each request is sent without credentials or a body, which is why the closed groups give 401 and
// the routes that read JSON give the EOF error.
TEST_F(Routing, MethodsAndPathsReachTheirRouteOrTheTreesReply) {
  const std::string notFound = "404 page not found\n";
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  const std::string eof = "{\"error\":\"EOF\"}\n";
  // A trailing slash makes a different path, and HEAD is not served by the GET route. BREW gets
  // 405 like PUT, but with no Allow header to name the methods that would work.
  const std::vector<RouteCase> cases = {
      {"GET", "/v1/health", 200, {}, ""},
      {"PUT", "/v1/health", 405, {"GET"}, ""},
      {"HEAD", "/v1/health", 405, {"GET"}, ""},
      {"BREW", "/v1/health", 405, {}, ""},
      {"GET", "/v2/health", 404, {}, notFound},
      {"GET", "/v1/health/", 404, {}, notFound},
      // The token middleware of a group runs before anything inside it is matched.
      {"GET", "/v1/posts", 401, {}, unauthorized},
      {"POST", "/v1/posts/", 401, {}, unauthorized},
      {"GET", "/v1/posts/abc", 401, {}, unauthorized},
      {"POST", "/v1/posts/1/comments", 401, {}, unauthorized},
      {"GET", "/v1/admin/users", 401, {}, unauthorized},
      {"GET", "/v1/admin/users/7", 401, {}, unauthorized},
      {"GET", "/v1/users/me/", 401, {}, unauthorized},
      // "/users" has no middleware of its own.
      {"GET", "/v1/users/7", 404, {}, notFound},
      {"PUT",
       "/v1/users/activate/some-token",
       404,
       {},
       R"({"error":"resource not found"})"
       "\n"},
      {"PUT", "/v1/users/reset-password/some-token", 400, {}, eof},
      {"GET", "/v1/users/activate/some-token", 405, {"PUT"}, ""},
      {"POST", "/v1/authentication/register", 400, {}, eof},
      {"POST", "/v1/authentication/token", 400, {}, eof},
      {"POST", "/v1/authentication/forgot-password", 400, {}, eof},
      {"POST", "/v1/authentication/refresh", 401, {}, unauthorized},
      {"GET", "/v1/authentication/token", 405, {"POST"}, ""},
      {"POST", "/v1/debug/vars", 405, {"GET"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto reply = request(port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(sorted(reply.headers("Allow")), c.allow);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // The 405 rows leave body empty, which the check above takes as unchecked, so their empty
    // reply is asserted here.
    if (c.status == 405) {
      EXPECT_EQ(reply.body, "");
    }
    // Chosen by body and not by status, because the 404 of the activation route is a JSON error
    // and lacks these plain-text headers.
    if (c.body == notFound) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The Vary and Access-Control-* headers of a reply.
HeaderList corsHeaders(const HttpResponse& reply) {
  // Order and repeats are kept, so three separate Vary headers stay three entries and do not equal
  // one joined header.
  HeaderList found;
  for (const auto& [name, value] : reply.headerList) {
    if (name == "Vary" || name.starts_with("Access-Control-"))
      found.emplace_back(name, value);
  }
  return found;
}

// The cors list is the complete expected result of corsHeaders, in the order sent. A permission
// that must not be given is expressed by leaving it out.
struct CorsCase {
  std::string name;
  std::string method;
  std::string target;
  HeaderList headers;
  int status;
  HeaderList cors;
};

TEST_F(Routing, CrossOriginRequests) {
  // A preflight varies on all three request headers, whereas the plain GET rows below expect
  // Origin alone.
  const HeaderList vary = {{"Vary", "Origin"},
                           {"Vary", "Access-Control-Request-Method"},
                           {"Vary", "Access-Control-Request-Headers"}};
  HeaderList deleteAllowed = vary;
  deleteAllowed.insert(deleteAllowed.end(), {{"Access-Control-Allow-Origin", "https://app.example"},
                                             {"Access-Control-Allow-Methods", "DELETE"},
                                             {"Access-Control-Max-Age", "300"}});
  // A refused preflight still has status 200; the refusal shows only in the absence of
  // Access-Control-Allow-* headers. The same holds for the "null" origin, which gets its normal
  // reply with nothing but Vary.
  const std::vector<CorsCase> cases = {
      {"preflight for PATCH gets no permission",
       "OPTIONS",
       "/v1/users/me",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "PATCH"}},
       200,
       vary},
      {"preflight for DELETE is allowed",
       "OPTIONS",
       "/v1/posts/1",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "DELETE"}},
       200,
       deleteAllowed},
      {"preflight is answered before the routes",
       "OPTIONS",
       "/nowhere",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "DELETE"}},
       200,
       deleteAllowed},
      {"origin null", "GET", "/v1/health", {{"Origin", "null"}}, 200, {{"Vary", "Origin"}}},
      {"an error reply carries the headers too",
       "GET",
       "/v1/posts",
       {{"Origin", "http://localhost:5173"}},
       401,
       {{"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "http://localhost:5173"},
        {"Access-Control-Expose-Headers", "Link"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = request(port(), c.method, c.target, "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(corsHeaders(reply), c.cors);
    if (c.method == "OPTIONS") {
      EXPECT_EQ(reply.body, "");
    }
  }
}

// The first line of standard output that contains needle, waiting for the buffered writer.
std::optional<std::string> accessLine(ServerProcess& server, const std::string& needle) {
  if (!server.waitForStdout(needle, kLogTimeout))
    return std::nullopt;
  // One copy serves all the searches below, so their positions agree even if the server writes
  // more meanwhile.
  const std::string out = server.stdoutText();
  const auto at = out.find(needle);
  const auto begin = out.rfind('\n', at);
  const auto end = out.find('\n', at);
  // With the text "a\nbXc\n" and the needle "X", at is 3, begin 1 and end 5, so substr(2, 3) gives
  // "bXc". The first line has no newline before it and starts at 0; a last line without a newline
  // runs to the end of the text.
  return out.substr(begin == std::string::npos ? 0 : begin + 1,
                    end == std::string::npos ? std::string::npos
                                             : end - (begin == std::string::npos ? 0 : begin + 1));
}

// The zeroed array is one byte longer than the length passed, so the name stays terminated even
// when it is cut off. An empty name becomes "localhost".
std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name[0] != '\0' ? name : "localhost";
}

TEST_F(Routing, AccessLogShowsTheClientAddressAndRequestId) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(port());
  const std::string timePrefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // The target also serves to find the line in the log that the whole suite shares, so it must be
  // one that no other request uses.
  struct Case {
    std::string name;
    HeaderList headers;
    std::string target;
    std::string pattern;  // of the whole line
  };
  // A forwarded address is logged without a port, the connection's own with one. The 19B of the
  // last row is the length of "404 page not found" with its newline.
  const std::vector<Case> cases = {
      {"forwarded address and given ID",
       {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}, {"X-Request-Id", "routing-xff"}},
       "/v1/health?from=xff",
       timePrefix + R"(\[routing-xff\] "GET http://)" + hostPort +
           R"(/v1/health\?from=xff HTTP/1\.1" from 203\.0\.113\.9 - 200 \d+B in \S+)"},
      {"invalid X-Real-IP keeps the connection's address",
       {{"X-Real-IP", "not-an-ip"}, {"X-Request-Id", "routing-bad-ip"}},
       "/v1/health?from=bad-ip",
       timePrefix + R"(\[routing-bad-ip\] "GET http://)" + hostPort +
           R"(/v1/health\?from=bad-ip HTTP/1\.1" from 127\.0\.0\.1:\d+ - 200 \d+B in \S+)"},
      {"generated ID, and the not-found reply",
       {},
       "/v1/nothing-here",
       timePrefix + R"(\[)" + hostName() + R"(/[A-Za-z0-9]{10}-\d{6,}\] "GET http://)" + hostPort +
           R"(/v1/nothing-here HTTP/1\.1" from 127\.0\.0\.1:\d+ - 404 19B in \S+)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request(port(), "GET", c.target, "", c.headers);
    const auto line = accessLine(server(), c.target + " HTTP/1.1");
    ASSERT_TRUE(line) << server().stdoutText();
    EXPECT_TRUE(std::regex_match(*line, std::regex(c.pattern))) << *line;
    // Needed beside the pattern, whose final \S+ would also accept an escape character.
    EXPECT_EQ(line->find('\x1b'), std::string::npos) << "no colours into a file";
  }
}

// Text of the request that could end the quoted part of the access line, start a line of its
// own or reorder what a terminal shows is escaped, as \" \\ \t \xff \u202e; plain text stays
// as sent.
TEST_F(Routing, AccessLogEscapesWhatCouldForgeOrHideALine) {
  struct Case {
    std::string name;
    std::string host;
    std::string target;
    std::string logged;  // the quoted part of the line, between the quotation marks
  };
  const std::vector<Case> cases = {
      {"plain", "api.example:8080", "/v1/health?q=caf\xC3\xA9%22",
       "GET http://api.example:8080/v1/health?q=caf\xC3\xA9%22 HTTP/1.1"},
      {"a host that forges a second request",
       "evil/v1/admin HTTP/1.1\" from 6.6.6.6 - 200 1B in 1ms ||", "/v1/health",
       "GET http://evil/v1/admin HTTP/1.1\\\" from 6.6.6.6 - 200 1B in 1ms ||/v1/health "
       "HTTP/1.1"},
      {"a backslash and a tab in the host", "a\\b\tc", "/v1/health",
       "GET http://a\\\\b\\tc/v1/health HTTP/1.1"},
      {"bidirectional overrides and isolates", "x\xE2\x80\xAEgpj.exe",
       "/v1/health?\xE2\x81\xA6"
       "a\xE2\x81\xA9\xE2\x80\x8F",
       "GET http://x\\u202egpj.exe/v1/health?\\u2066a\\u2069\\u200f HTTP/1.1"},
      {"invalid UTF-8 and a quote in the target", "h", "/v1/health?\xFF\"",
       "GET http://h/v1/health?\\xff\\\" HTTP/1.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The ID finds the line, since the targets repeat and may be logged in escaped form.
    const std::string id = "forge-" + std::to_string(i);
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(port())) << conn.lastError();
    // The request is written by hand so that the host and target bytes go out exactly as the row
    // gives them.
    ASSERT_TRUE(conn.send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                          "\r\nX-Request-Id: " + id + "\r\n\r\n"))
        << conn.lastError();
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    const auto line = accessLine(server(), "[" + id + "] ");
    ASSERT_TRUE(line) << server().stdoutText();
    const std::string expected = "[" + id + "] \"" + c.logged + "\" from 127.0.0.1:";
    EXPECT_NE(line->find(expected), std::string::npos) << *line << "\nwanted " << expected;
    // Row 0 is left out because its plain é is logged as the raw bytes C3 A9.
    if (i > 0) {
      const std::string request = line->substr(0, line->find(" from "));
      // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
      // 0x20, otherwise they are above 0x7F.
      EXPECT_TRUE(
          std::all_of(request.begin(), request.end(), [](char b) { return b >= 0x20 && b < 0x7F; }))
          << "a raw control or non-ASCII byte: " << *line;
    }
  }
}

}  // namespace
}  // namespace quorvia::testing
