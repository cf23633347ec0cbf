// What both logs show of the routes that carry a token in their path: the token never, the
// rest of the target always.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/suite_server.hpp"
#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLogTimeout = 10s;

class LogSecrets : public SuiteServerTest<LogSecrets> {
 public:
  static Environment environment() {
    return {{"BASIC_AUTH_PASSWORD", "metrics-password"},
            {"AUTH_TOKEN_SECRET", "token-secret"},
            {"RATE_LIMITER_ENABLED", "false"}};
  }
};

struct SecretCase {
  std::string method;
  std::string target;  // as sent; holds the token when there is one
  std::string body;
  int status;
  std::string logMessage;  // of the error line; empty: the reply writes none
  std::string loggedTarget;
};

TEST_F(LogSecrets, TokenRoutesShowTheMarkInBothLogsAndOtherTargetsStayWhole) {
  const std::string token = "0b6a3c5e-9f41-4d2b-8e7a-5c3d2f1a0e9b";
  const std::string otherToken = "7d2e9a41-c6b0-4f85-a3d1-2b9e8c7f6a05";
  const std::string password =
      R"({"new_password":"S3cure!pass9","new_password_confirmation":"S3cure!pass9"})";
  const std::vector<SecretCase> cases = {
      {"PUT", "/v1/users/activate/" + token, "", 404, "not found", "/v1/users/activate/[REDACTED]"},
      {"PUT", "/v1/users/activate/" + otherToken + "?lang=de", "", 404, "not found",
       "/v1/users/activate/[REDACTED]?lang=de"},
      {"PUT", "/v1/users/reset-password/" + token, password, 404, "not found",
       "/v1/users/reset-password/[REDACTED]"},
      {"PUT", "/v1/users/reset-password/" + otherToken + "?from=mail", "{", 400, "bad request",
       "/v1/users/reset-password/[REDACTED]?from=mail"},
      // Another method on the route: no error line, but the access log hides the token too.
      {"GET", "/v1/users/activate/" + token, "", 405, "", "/v1/users/activate/[REDACTED]"},
      // Everything else is logged as sent.
      {"GET", "/v1/posts/17?draft=1", "", 401, "unauthorized", "/v1/posts/17?draft=1"},
      {"GET", "/v1/health?probe=/v1/users/activate/x", "", 200, "",
       "/v1/health?probe=/v1/users/activate/x"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SecretCase& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string id = "secret-case-" + std::to_string(i);
    const auto reply = request(port(), c.method, c.target, c.body,
                               {{"X-Request-Id", id}, {"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, c.status) << reply.body;

    const std::string accessLine = "[" + id + "] \"" + c.method +
                                   " http://127.0.0.1:" + std::to_string(port()) + c.loggedTarget +
                                   " HTTP/1.1\" from ";
    EXPECT_TRUE(server().waitForStdout(accessLine, kLogTimeout)) << server().stdoutText();
    if (c.logMessage.empty())
      continue;
    // The error line's "path" is the target without its query.
    const std::string path = c.loggedTarget.substr(0, c.loggedTarget.find('?'));
    const std::string needle = "\"msg\":\"" + c.logMessage + "\",\"method\":\"" + c.method +
                               "\",\"path\":\"" + path + "\"";
    EXPECT_TRUE(server().waitForStderr(needle, kLogTimeout)) << server().stderrText();
  }
  for (const std::string& secret : {token, otherToken}) {
    EXPECT_EQ(server().stdoutText().find(secret), std::string::npos) << "token in the access log";
    EXPECT_EQ(server().stderrText().find(secret), std::string::npos) << "token in an error line";
  }
}

}  // namespace
}  // namespace quorvia::testing
