// The metrics route through the real server: the basic-authentication refusals and the exact
// shape of the document.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/suite_server.hpp"
#include "support/testing.hpp"
#include "util/base64.hpp"

namespace quorvia::testing {
namespace {

// Colons in the password: only the first colon of the credential separates.
const std::string kPassword = "metrics:pass:word";

// Each test here takes its server from the base class, which gets its settings through the static
// environment(). The refusal test counts the "unauthorized" lines in that server's whole stderr,
// so another test that causes such a refusal on the same server would break the count.
class Metrics : public SuiteServerTest<Metrics> {
 public:
  // The 7 comes back as MaxOpenConnections in the document test, so both must change together. No
  // Redis setting is given, and that test expects the text for a disabled cache.
  static Environment environment() {
    return {{"BASIC_AUTH_PASSWORD", kPassword},
            {"AUTH_TOKEN_SECRET", "token-secret"},
            {"DB_MAX_OPEN_CONNS", "7"},
            {"RATE_LIMITER_ENABLED", "false"}};
  }
};

// The credential is encoded exactly as given and no colon is added, which is how basic("admin")
// yields the case without a colon.
std::string basic(std::string_view credential) {
  return "Basic " + util::base64Encode(credential);
}

// An authorization of nullopt sends no header at all, while "" sends an empty one. logError is
// expected in the server's log only, since the reply is the same for each case.
struct Refusal {
  std::string name;
  std::optional<std::string> authorization;
  std::string logError;
};

TEST_F(Metrics, RefusesEveryWrongCredentialWithTheBasicChallenge) {
  // In the base64 cases the offset tells where decoding stopped: "!!!!" fails at its first
  // character, byte 0, while "YWRtaW4" has a whole group of four and then three characters without
  // their "=", so the error names byte 4, where the second group starts.
  const std::vector<Refusal> cases = {
      {"no header", std::nullopt, "missing Authorization header"},
      {"empty header", "", "missing Authorization header"},
      {"scheme in small letters", "basic " + util::base64Encode("admin:" + kPassword),
       "invalid Authorization header"},
      {"two spaces", "Basic  " + util::base64Encode("admin:" + kPassword),
       "invalid Authorization header"},
      {"scheme alone", "Basic", "invalid Authorization header"},
      {"bearer scheme", "Bearer abc", "invalid Authorization header"},
      {"three parts", "Basic abc def", "invalid Authorization header"},
      {"not base64", "Basic !!!!", "illegal base64 data at input byte 0"},
      {"padding left out", "Basic YWRtaW4", "illegal base64 data at input byte 4"},
      {"no colon", basic("admin"), "invalid credentials"},
      {"wrong password", basic("admin:wrong"), "invalid credentials"},
      {"password cut at its first colon", basic("admin:metrics"), "invalid credentials"},
      {"wrong user", basic("Admin:" + kPassword), "invalid credentials"},
      {"password with more", basic("admin:" + kPassword + "x"), "invalid credentials"},
  };
  // The requests go out one after another, and the check of the log further down relies on this
  // order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers;
    if (c.authorization)
      headers.emplace_back("Authorization", *c.authorization);
    const auto reply = request(port(), "GET", "/v1/debug/vars", "", headers);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.header("WWW-Authenticate"), R"(Basic realm="restricted", charset="UTF-8")");
    EXPECT_EQ(reply.body, "{\"error\":\"basic unauthorized\"}\n");
  }

  // A line may reach the log a moment after its reply.
  EXPECT_TRUE(
      server().waitForStderr(R"("msg":"unauthorized")", cases.size(), std::chrono::seconds(10)));
  std::vector<std::string> errors;
  for (const auto& line : jsonLines(server().stderrText())) {
    // Stderr may hold other messages as well; only the refusals count.
    if (line.at("msg") != "unauthorized")
      continue;
    EXPECT_EQ(line.at("level"), "warn");
    EXPECT_EQ(line.at("method"), "GET");
    EXPECT_EQ(line.at("path"), "/v1/debug/vars");
    errors.emplace_back(line.at("error").as_string());
  }
  // This has to stop the test on a mismatch, because the loop below indexes errors by case number.
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(errors[i], cases[i].logError) << cases[i].name;
}

// The layout is checked on the raw text first, because parsing would hide line breaks and commas;
// the values are checked on the parsed document afterwards.
TEST_F(Metrics, DocumentHasSixMembersSortedOnePerLine) {
  const auto reply = request(port(), "GET", "/v1/debug/vars", "",
                             {{"Authorization", basic("admin:" + kPassword)}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");

  // "{", one member per line as "name": value with a comma after all but the last, "}".
  const std::string& body = reply.body;
  ASSERT_TRUE(body.starts_with("{\n") && body.ends_with("\n}\n")) << body;
  std::vector<std::string> lines;
  // Starts after "{\n" and stops before "}\n". For a body of 11 bytes with one member of 6, the
  // line runs from 2 to the newline at 8, then start is 9, which equals size - 2, and the loop
  // ends. The check above guarantees that find meets a newline each time.
  for (std::size_t start = 2; start < body.size() - 2;) {
    const auto end = body.find('\n', start);
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string> names = {"cmdline", "database", "memstats",
                                          "redis",   "threads",  "version"};
  ASSERT_EQ(lines.size(), names.size()) << body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string prefix = "\"" + names[i] + "\": ";
    EXPECT_TRUE(lines[i].starts_with(prefix)) << lines[i];
    // With six lines, those at index 0 to 4 must end with a comma and the one at 5 must not.
    EXPECT_EQ(lines[i].ends_with(","), i + 1 < lines.size()) << lines[i];
  }

  const auto parsed = parseJson(body);
  ASSERT_TRUE(parsed && parsed->is_object()) << body;
  const auto& document = parsed->as_object();
  EXPECT_EQ(document.at("version"), "1.0.2");
  EXPECT_EQ(document.at("redis"), "redis cache disabled");
  ASSERT_TRUE(document.at("threads").is_int64());
  EXPECT_GE(document.at("threads").as_int64(), 1);

  const auto& cmdline = document.at("cmdline").as_array();
  ASSERT_FALSE(cmdline.empty());
  // Only the end is compared, as the directory in front of the program's name depends on the
  // build.
  EXPECT_TRUE(std::string(cmdline[0].as_string()).ends_with("quorvia-api")) << cmdline[0];

  const auto& memstats = document.at("memstats").as_object();
  // to_number accepts signed and unsigned integers alike if the value fits, where as_int64 would
  // throw on an unsigned one.
  EXPECT_GT(memstats.at("ResidentBytes").to_number<std::int64_t>(), 0);

  const auto& database = document.at("database").as_object();
  const std::vector<std::string> poolMembers = {"Idle",
                                                "InUse",
                                                "MaxIdleClosed",
                                                "MaxIdleTimeClosed",
                                                "MaxLifetimeClosed",
                                                "MaxOpenConnections",
                                                "OpenConnections",
                                                "WaitCount",
                                                "WaitDuration"};
  // The equal size together with the lookups below rules out extra members.
  EXPECT_EQ(database.size(), poolMembers.size());
  for (const auto& member : poolMembers) {
    // if_contains gives null for a missing member, so the failure names it, where at() would
    // throw.
    const auto* value = database.if_contains(member);
    ASSERT_TRUE(value && value->is_int64()) << member;
  }
  EXPECT_EQ(database.at("MaxOpenConnections"), 7);
  EXPECT_EQ(database.at("MaxLifetimeClosed"), 0);
}

}  // namespace
}  // namespace quorvia::testing
