// The signed-in read of a post with the user cache off: the caller and the post come from one
// statement, and every refusal comes in the order and with the reply of the caller's read and
// then the post's, as with the cache on, where they are two reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "integration/content_fixture.hpp"
#include "support/own_postgres.hpp"
#include "support/sql_session.hpp"

namespace quorvia::testing::content {
namespace {

// When the rows of the refusal test were written, the same in both of its databases.
constexpr std::string_view kWritten = "2026-05-01 10:00:00+00";

// The statements PostgreSQL ran (logged by log_statement = all) in log text from offset on.
std::vector<std::string> statementsFrom(const std::string& log, std::size_t offset) {
  std::vector<std::string> statements;
  std::size_t at = offset;
  while ((at = log.find("LOG:  ", at)) != std::string::npos) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    if (line.starts_with("LOG:  execute ") || line.starts_with("LOG:  statement: "))
      statements.push_back(line);
    at = end;
  }
  return statements;
}

// A server on port over pg's database.
Environment serverOver(const OwnPostgres& pg, int port, const std::string& prepared) {
  return {{"DB_ADDR", pg.url()},
          {"DB_PREPARED_STATEMENTS", prepared},
          {"BASIC_AUTH_PASSWORD", "metrics-password"},
          {"AUTH_TOKEN_SECRET", std::string(kSecret)},
          {"AUTH_TOKEN_AUD", std::string(kAudience)},
          {"AUTH_TOKEN_ISS", std::string(kIssuer)},
          {"RATE_LIMITER_ENABLED", "false"},
          {"ADDR", "127.0.0.1:" + std::to_string(port)}};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines)
    all += line + "\n";
  return all;
}

// Counted in the database's own statement log, for prepared and for unnamed statements (as
// behind a pooler in transaction mode): one statement per read of a post, found or not. With
// the database gone, the reply is the caller's 401, as for any route behind the token check.
TEST(ContentPostRead, OneStatementReadsTheCallerAndThePost) {
  OwnPostgres pg;
  ASSERT_TRUE(pg.ok());
  SqlSession db(pg.url());
  // Every new session of the server's database logs each statement it runs.
  ASSERT_TRUE(db.exec("ALTER DATABASE quorvia SET log_statement = 'all'"));
  const std::int64_t alice = insertUser(db, "alice");
  const std::int64_t bob = insertUser(db, "bob");
  const std::int64_t post = insertPost(db, alice);
  ASSERT_TRUE(db.exec(
      "INSERT INTO comments (post_id, user_id, content) VALUES ($1::bigint, $2::bigint, 'hi')",
      {std::to_string(post), std::to_string(bob)}));

  for (const std::string prepared : {"true", "false"}) {
    SCOPED_TRACE("DB_PREPARED_STATEMENTS=" + prepared);
    const int port = freeTcpPort();
    ServerProcess server(serverOver(pg, port, prepared));
    ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();
    const HeaderList token = bearer(accessToken(bob));
    const std::string target = "/v1/posts/" + std::to_string(post);
    // The connection is open (and its statements prepared) before anything is counted.
    ASSERT_EQ(request(port, "GET", target, {}, token).status, 200);

    struct Case {
      std::string name;
      std::string target;
      int status;
    };
    for (const Case& c : {Case{"a post with a comment", target, 200},
                          Case{"no such post", "/v1/posts/" + std::to_string(post + 1000), 404}}) {
      SCOPED_TRACE(c.name);
      const std::size_t before = pg.logText().size();
      const auto reply = request(port, "GET", c.target, {}, token);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      const auto statements = statementsFrom(pg.logText(), before);
      EXPECT_EQ(statements.size(), 1U) << joined(statements);
    }
  }

  const int port = freeTcpPort();
  ServerProcess server(serverOver(pg, port, "true"));
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout)) << server.stderrText();
  const HeaderList token = bearer(accessToken(bob));
  ASSERT_EQ(request(port, "GET", "/v1/posts/" + std::to_string(post), {}, token).status, 200);
  ASSERT_TRUE(pg.stop());
  const auto profile = request(port, "GET", "/v1/users/me", {}, token);
  EXPECT_EQ(profile.status, 401) << profile.body;
  const auto read = request(port, "GET", "/v1/posts/" + std::to_string(post), {}, token);
  EXPECT_EQ(read.status, profile.status);
  EXPECT_EQ(read.body, profile.body);
}

// Each way the read of a post is refused, with the cache off (one statement) and on (the
// caller's read, then the post's): the same status, body and logged reason, the caller's
// refusals before the id's and the post's.
TEST(ContentPostRead, RefusalsComeInTheOrderOfTheCallersReadThenThePosts) {
  ContentServer off;
  ASSERT_TRUE(off.ready()) << off.process().stderrText();
  ContentServer on({{"REDIS_ENABLED", "true"}, {"REDIS_ADDR", testServers().redisAddr}});
  ASSERT_TRUE(on.ready()) << on.process().stderrText();

  struct Callers {
    std::int64_t author, reader, inactive, reset, post;
  };
  // The same rows in both databases, under the same ids.
  const auto fill = [](TestDatabase& db, const Callers& ids) {
    for (const auto& [id, name, active] :
         {std::tuple{ids.author, "author", true}, std::tuple{ids.reader, "reader", true},
          std::tuple{ids.inactive, "inactive", false}, std::tuple{ids.reset, "reset", true}}) {
      EXPECT_TRUE(db.exec(
          "INSERT INTO users (id, first_name, last_name, username, email, password, is_active, "
          "role_id) VALUES ($1::bigint, 'First', 'Last', $2, $2 || '@example.com', "
          "convert_to($3, 'UTF8'), $4::boolean, (SELECT id FROM roles WHERE name = 'user'))",
          {std::to_string(id), name, std::string(kPasswordHash), active ? "true" : "false"}));
    }
    // Its tokens are valid only from an hour ahead: every token now was issued before.
    EXPECT_TRUE(db.exec(
        "UPDATE users SET tokens_valid_from = now() + interval '1 hour' WHERE id = $1::bigint",
        {std::to_string(ids.reset)}));
    EXPECT_TRUE(
        db.exec("INSERT INTO posts (id, content, title, user_id, created_at, updated_at) VALUES "
                "($1::bigint, 'Some content', 'A title', $2::bigint, $3, $3)",
                {std::to_string(ids.post), std::to_string(ids.author), std::string(kWritten)}));
    EXPECT_TRUE(
        db.exec("INSERT INTO comments (post_id, user_id, content, created_at) SELECT $1::bigint, "
                "$2::bigint, 'comment ' || n, $3::timestamptz + n * interval '1 minute' "
                "FROM generate_series(1, 3) n",
                {std::to_string(ids.post), std::to_string(ids.reader), std::string(kWritten)}));
  };
  const Callers ids{freshUserID(), freshUserID(), freshUserID(), freshUserID(), 777001};
  fill(off.db(), ids);
  fill(on.db(), ids);
  const std::int64_t unknown = freshUserID();
  const std::string post = "/v1/posts/" + std::to_string(ids.post);
  const std::string missing = "/v1/posts/" + std::to_string(ids.post + 1);

  struct Case {
    std::string name;
    std::int64_t caller;  // 0: no token
    std::string target;
    int status;
    std::string logged;  // the reason of a refusal's log line
  };
  const std::vector<Case> cases = {
      {"no token, bad id", 0, "/v1/posts/abc", 401, "missing Authorization header"},
      {"unknown caller", unknown, post, 401, "resource not found"},
      {"unknown caller, bad id", unknown, "/v1/posts/abc", 401, "resource not found"},
      {"unknown caller, no such post", unknown, missing, 401, "resource not found"},
      {"inactive caller, no such post", ids.inactive, missing, 401, "resource not found"},
      {"token before the reset", ids.reset, post, 401,
       "token issued before the password was reset"},
      {"token before the reset, bad id", ids.reset, "/v1/posts/0x1", 401,
       "token issued before the password was reset"},
      {"bad id", ids.reader, "/v1/posts/abc", 400, ""},
      {"no such post", ids.reader, missing, 404, ""},
      {"below the post, no route", ids.reader, post + "/nothing", 404, ""},
      {"the post", ids.reader, post, 200, ""},
      {"the post, by its author", ids.author, post + "/", 200, ""},
  };
  std::size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fromOff = off.call("GET", c.target, c.caller);
    const auto fromOn = on.call("GET", c.target, c.caller);
    EXPECT_EQ(fromOff.status, c.status) << fromOff.body;
    EXPECT_EQ(fromOff.status, fromOn.status);
    EXPECT_EQ(fromOff.body, fromOn.body);
    if (c.status == 401) {
      ++refusals;
      EXPECT_EQ(off.logError("unauthorized", refusals), c.logged);
      EXPECT_EQ(on.logError("unauthorized", refusals), c.logged);
    }
  }
}

}  // namespace
}  // namespace quorvia::testing::content
