// The bearer-token middleware through the real server: each way a request is refused and what
// the log tells about it, and where the caller comes from with the user cache off, on, and with
// its Redis gone.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "integration/content_fixture.hpp"

namespace quorvia::testing::content {
namespace {

const std::string kUnauthorized = "{\"error\":\"unauthorized\"}\n";

struct RefusalCase {
  std::string name;
  std::optional<std::string> authorization;  // nullopt: no header at all
  std::string logged;                        // the log line's "error" starts with this
};

TEST(ContentAuth, EveryRefusalAnswers401AndLogsItsReason) {
  ContentServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  const std::int64_t alice = insertUser(server.db(), "alice");
  const std::int64_t ivan = insertUser(server.db(), "ivan", "user", /*active=*/false);

  auth::Claims noSubject = accessClaims(alice);
  noSubject.erase("sub");
  auth::Claims textSubject = accessClaims(alice);
  textSubject["sub"] = std::to_string(alice);
  auth::Claims hugeSubject = accessClaims(alice);
  hugeSubject["sub"] = 1e30;
  // What a refresh token carries: no audience, no issuer.
  auth::Claims refreshLike = accessClaims(alice);
  refreshLike.erase("aud");
  refreshLike.erase("iss");

  const std::string valid = accessToken(alice);
  const std::vector<RefusalCase> cases = {
      {"no header", std::nullopt, "missing Authorization header"},
      {"empty header", "", "missing Authorization header"},
      {"lower-case scheme", "bearer " + valid, "invalid Authorization header"},
      {"two spaces", "Bearer  " + valid, "invalid Authorization header"},
      {"scheme alone", "Bearer", "invalid Authorization header"},
      {"three parts", "Bearer " + valid + " x", "invalid Authorization header"},
      {"basic scheme", "Basic YWRtaW46cGFzcw==", "invalid Authorization header"},
      {"malformed token", "Bearer abc", "token is malformed"},
      // HTTP drops the trailing space, which leaves the scheme alone.
      {"empty token", "Bearer ", "invalid Authorization header"},
      {"expired", "Bearer " + signClaims(accessClaims(alice, -60s)),
       "token has invalid claims: token is expired"},
      {"refresh-like token", "Bearer " + signClaims(refreshLike),
       "token has invalid claims: aud claim is required"},
      {"other secret", "Bearer " + signClaims(accessClaims(alice), "another-secret"),
       "token signature is invalid"},
      {"no sub", "Bearer " + signClaims(noSubject), "invalid token"},
      {"sub as text", "Bearer " + signClaims(textSubject), "invalid token"},
      {"sub out of range", "Bearer " + signClaims(hugeSubject), "invalid token"},
      {"unknown user", "Bearer " + accessToken(freshUserID()), "resource not found"},
      {"inactive user", "Bearer " + accessToken(ivan), "resource not found"},
  };
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers;
    if (c.authorization)
      headers.emplace_back("Authorization", *c.authorization);
    const auto reply = request(server.port(), "GET", "/v1/users/me", {}, headers);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, kUnauthorized);
    ++refusals;
    const auto lines = server.logLines("unauthorized", refusals);
    ASSERT_EQ(lines.size(), refusals);
    const auto& line = lines.back();
    EXPECT_EQ(line.at("level"), "warn");
    EXPECT_EQ(line.at("method"), "GET");
    EXPECT_EQ(line.at("path"), "/v1/users/me");
    ASSERT_TRUE(line.at("error").is_string());
    EXPECT_TRUE(std::string(line.at("error").as_string()).starts_with(c.logged))
        << line.at("error");
  }

  // The same header forms pass with a valid token, and the handler sees the token's user.
  const auto reply = request(server.port(), "GET", "/v1/users/me", {}, bearer(valid));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(dataOf(reply).at("id"), alice);
}

// A user deactivated after his token was issued: the database no longer finds him, while a
// cached copy keeps letting him in until it expires.
TEST(ContentAuth, DeactivatedUserIsRefusedUnlessStillCached) {
  struct Case {
    std::string redisEnabled;
    int afterDeactivation;
  };
  for (const Case& c : {Case{"false", 401}, Case{"true", 200}}) {
    SCOPED_TRACE("REDIS_ENABLED=" + c.redisEnabled);
    ContentServer server(
        {{"REDIS_ENABLED", c.redisEnabled}, {"REDIS_ADDR", testServers().redisAddr}});
    ASSERT_TRUE(server.ready()) << server.process().stderrText();
    const std::int64_t dora = insertUser(server.db(), "dora");

    ASSERT_EQ(server.call("GET", "/v1/users/me", dora).status, 200);
    ASSERT_TRUE(server.db().exec("UPDATE users SET is_active = false WHERE id = $1::bigint",
                                 {std::to_string(dora)}));
    const auto reply = server.call("GET", "/v1/posts/1", dora);
    if (c.afterDeactivation == 401) {
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(server.logError("unauthorized", 1), "resource not found");
    } else {
      // Past the middleware: the post does not exist.
      EXPECT_EQ(reply.status, 404) << reply.body;
    }
  }
}

// A Redis server of the test's own, which it stops the hard way and starts again on the same
// port.
class OwnRedis {
 public:
  OwnRedis() : port_(freeTcpPort()) {}
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void start() {
    process_ = std::make_unique<ServerProcess>(
        Environment{}, "/usr/bin/redis-server",
        std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
                                 "", "--appendonly", "no"});
    ASSERT_TRUE(process_->started());
    ASSERT_TRUE(process_->waitForPort(port_, kStartTimeout)) << process_->stdoutText();
  }
  void kill() {
    ASSERT_TRUE(process_);
    process_->sendSignal(SIGKILL);
    ASSERT_TRUE(process_->waitExit(kStartTimeout).has_value());
    process_.reset();
  }

 private:
  int port_;
  std::unique_ptr<ServerProcess> process_;
};

// With the cache on and Redis down, every guarded request is answered as with Redis up: the
// caller is read from the database, and the warning names Redis. Once Redis is back the server
// uses it again without a restart.
TEST(ContentAuth, RedisDownServesEveryGuardedRequestFromTheDatabaseUntilItReturns) {
  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.start());
  ContentServer server({{"REDIS_ENABLED", "true"}, {"REDIS_ADDR", redis.addr()}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  const std::int64_t rita = insertUser(server.db(), "rita");

  const std::vector<std::pair<std::string, std::string>> guarded = {
      {"GET", "/v1/users/me"}, {"POST", "/v1/posts"}, {"GET", "/v1/admin/users"}};
  std::vector<HttpResponse> withRedis;
  for (const auto& [method, target] : guarded)
    withRedis.push_back(server.call(method, target, rita, "{}"));
  ASSERT_EQ(withRedis[0].status, 200);

  ASSERT_NO_FATAL_FAILURE(redis.kill());
  for (std::size_t i = 0; i < guarded.size(); ++i) {
    SCOPED_TRACE(guarded[i].first + " " + guarded[i].second);
    const auto reply = server.call(guarded[i].first, guarded[i].second, rita, "{}");
    EXPECT_EQ(reply.status, withRedis[i].status);
    EXPECT_EQ(reply.body, withRedis[i].body);
  }
  ASSERT_TRUE(server.process().waitForStderr("user cache unavailable, reading the database", 1,
                                             kLogTimeout));
  EXPECT_NE(server.process().stderrText().find(redis.addr()), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(redis.start());
  const auto reply = server.call("GET", "/v1/users/me", rita);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Refilled from the database into the fresh, empty Redis, and served from it next time.
  ASSERT_TRUE(server.db().exec("UPDATE users SET is_active = false WHERE id = $1::bigint",
                               {std::to_string(rita)}));
  EXPECT_EQ(server.call("GET", "/v1/posts/1", rita).status, 404);
}

}  // namespace
}  // namespace quorvia::testing::content
