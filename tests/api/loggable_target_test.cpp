// Request targets as the logs show them: the token routes without their secret.

#include "api/loggable_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::api {
namespace {

// Each row gives a target and the exact text expected for the log.
TEST(LoggableTarget, HidesTheTokenOfTheTokenRoutesAndKeepsEverythingElse) {
  const std::string token = "6f1c2b9e-3d4a-4e8f-9b7c-1a2b3c4d5e6f";
  struct Case {
    std::string target;
    std::string want;
  };
  // The token runs up to the next "/", "?" or "#", or to the end of the target. The route must
  // match at the start of the path, with the same version and letter case, so "/v2", "/V1" and a
  // route quoted inside a query are left alone. With nothing after the last slash there is no
  // token to replace, and even a token in the query then stays.
  const std::vector<Case> cases = {
      {"/v1/users/activate/" + token, "/v1/users/activate/[REDACTED]"},
      {"/v1/users/reset-password/" + token, "/v1/users/reset-password/[REDACTED]"},
      // The query, a fragment and later segments stay.
      {"/v1/users/activate/" + token + "?lang=de&x=1", "/v1/users/activate/[REDACTED]?lang=de&x=1"},
      {"/v1/users/reset-password/" + token + "#top", "/v1/users/reset-password/[REDACTED]#top"},
      {"/v1/users/activate/" + token + "/more", "/v1/users/activate/[REDACTED]/more"},
      // The absolute form routes to the same handlers.
      {"http://api.example:8080/v1/users/activate/" + token + "?a=b",
       "http://api.example:8080/v1/users/activate/[REDACTED]?a=b"},
      // Nothing to hide.
      {"/v1/users/activate/", "/v1/users/activate/"},
      {"/v1/users/activate/?token=" + token, "/v1/users/activate/?token=" + token},
      {"/v1/users/activate", "/v1/users/activate"},
      {"/v1/users/me", "/v1/users/me"},
      {"/v1/posts/5?x=1", "/v1/posts/5?x=1"},
      {"/v1/health?next=/v1/users/activate/" + token,
       "/v1/health?next=/v1/users/activate/" + token},
      {"/v2/users/activate/" + token, "/v2/users/activate/" + token},
      {"/V1/users/activate/" + token, "/V1/users/activate/" + token},
      {"*", "*"},
      {"api.example:443", "api.example:443"},
      {"http://api.example", "http://api.example"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Starts with text in it, so that a result mixed with earlier contents would fail. It is
    // declared before the call and so outlives the comparison.
    std::string scratch = "left over";
    EXPECT_EQ(loggableTarget(c.target, scratch), c.want);
  }
}

}  // namespace
}  // namespace quorvia::api
