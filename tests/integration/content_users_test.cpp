// The caller's own profile and the user listing through the real server, with the user cache
// off and on.

#include <string>
#include <vector>

#include "integration/content_fixture.hpp"

namespace quorvia::testing::content {
namespace {

// The profile routes once without and once with the user cache (the test run's Redis).
class ContentProfile : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter alone decides whether the cache is enabled; the Redis address is passed
  // either way. GoogleTest builds a new fixture for each test, so each one runs against its own
  // server_.
  ContentProfile()
      : server_({{"REDIS_ENABLED", GetParam() ? "true" : "false"},
                 {"REDIS_ADDR", testServers().redisAddr}}) {}
  // Readiness is asserted here and not in the constructor because a fatal ASSERT returns from the
  // function, which a constructor does not allow.
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.process().stderrText();
    me_ = insertUser(server_.db(), "pat");
    // Holds the user name that the last case of RefusedUpdatesChangeNothing tries to take.
    other_ = insertUser(server_.db(), "taken");
  }

  std::string stored(const std::string& column) {
    return server_.db()
        .queryValue("SELECT " + column + "::text FROM users WHERE id = $1::bigint",
                    {std::to_string(me_)})
        .value_or("<none>");
  }

  ContentServer server_;
  std::int64_t me_ = 0;
  std::int64_t other_ = 0;
};

TEST_P(ContentProfile, ReadsTheCallersRecordWithoutPassword) {
  const auto reply = server_.call("GET", "/v1/users/me", me_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto user = dataOf(reply).as_object();
  EXPECT_EQ(user.at("id"), me_);
  EXPECT_EQ(user.at("username"), "pat");
  EXPECT_EQ(user.at("email"), "pat@example.com");
  EXPECT_EQ(user.at("is_active"), true);
  EXPECT_EQ(user.at("role").at("name"), "user");
  EXPECT_EQ(user.at("role").at("level"), 1);
  EXPECT_FALSE(user.contains("password"));
  // Searches the raw body, so the hash would be found under whatever key it appeared.
  EXPECT_EQ(reply.body.find(kPasswordHash), std::string::npos);
}

TEST_P(ContentProfile, UpdateChangesOnlyThePresentKeysAndTheNextReadShowsIt) {
  // Read once first, so that with the cache on the old record is cached.
  const auto before = dataOf(server_.call("GET", "/v1/users/me", me_)).as_object();

  const auto reply = server_.call("PATCH", "/v1/users/me", me_, R"({"first_name":"Patricia"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto changed = dataOf(reply).as_object();
  EXPECT_EQ(changed.at("first_name"), "Patricia");
  EXPECT_EQ(changed.at("last_name"), before.at("last_name"));
  EXPECT_EQ(changed.at("username"), "pat");
  EXPECT_EQ(changed.at("email"), "pat@example.com");
  // The PATCH reply still carries the time stamp from before the update; the new one shows only in
  // the read that follows.
  EXPECT_EQ(changed.at("updated_at"), before.at("updated_at"));

  // With the cache on, a record left over from the first read would fail here with the old first
  // name.
  const auto after = dataOf(server_.call("GET", "/v1/users/me", me_)).as_object();
  EXPECT_EQ(after.at("first_name"), "Patricia");
  EXPECT_EQ(after.at("last_name"), before.at("last_name"));
  EXPECT_NE(after.at("updated_at"), before.at("updated_at"));

  // Every present key applies, the empty text included; null changes nothing but the record is
  // still stored.
  const std::string updatedAt = stored("updated_at");
  const auto all = server_.call(
      "PATCH", "/v1/users/me", me_,
      R"({"last_name":"","username":"patty","email":"patty@example.com","first_name":null})");
  ASSERT_EQ(all.status, 200) << all.body;
  // The empty last name leaves two bars side by side, and "Patricia" from the first PATCH survives
  // the null.
  EXPECT_EQ(stored("first_name || '|' || last_name || '|' || username || '|' || email"),
            "Patricia||patty|patty@example.com");
  EXPECT_NE(stored("updated_at"), updatedAt);
  EXPECT_EQ(dataOf(server_.call("GET", "/v1/users/me", me_)).at("username"), "patty");
}

TEST_P(ContentProfile, RefusedUpdatesChangeNothing) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // checked unless empty
  };
  // Covers values that fail validation, keys the payload does not know, a body that is not JSON,
  // and a conflict found only by the database. That last body also holds an acceptable first_name,
  // so applying the update in part would show.
  const std::vector<Case> cases = {
      {R"({"email":"not-an-address"})", 400,
       "Key: 'updateUserPayload.Email' Error:Field validation for 'Email' failed on the 'email' "
       "tag"},
      {R"({"email":""})", 400, ""},
      {R"({"username":")" + std::string(101, 'u') + R"("})", 400,
       "Key: 'updateUserPayload.Username' Error:Field validation for 'Username' failed on the "
       "'max' tag"},
      {R"({"is_active":false})", 400, "json: unknown field \"is_active\""},
      {R"({"password":"new-password"})", 400, "json: unknown field \"password\""},
      {R"({"role_id":3})", 400, "json: unknown field \"role_id\""},
      {"not json", 400, ""},
      // The database refuses a user name that another account has.
      {R"({"first_name":"Changed","username":"taken"})", 500, "internal server error"},
  };
  // Includes is_active and role_id because two of the refused bodies try to set them.
  const std::string before = stored("first_name || username || email || is_active || role_id");
  for (const auto& c : cases) {
    // Cut to 50 characters so that the body with the 101-character user name does not swamp the
    // failure message.
    SCOPED_TRACE(c.body.substr(0, 50));
    const auto reply = server_.call("PATCH", "/v1/users/me", me_, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(reply), c.error);
    }
    // Compared after each case, so the first failing trace names the request that changed the row.
    EXPECT_EQ(stored("first_name || username || email || is_active || role_id"), before);
  }
  // Reads through the server as well, since with the cache on a refused name could linger there
  // while the row is intact.
  EXPECT_EQ(dataOf(server_.call("GET", "/v1/users/me", me_)).at("username"), "pat");
}

INSTANTIATE_TEST_SUITE_P(Cache, ContentProfile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           // Gives the test names their suffix, as in
                           // Cache/ContentProfile.RefusedUpdatesChangeNothing/On.
                           return param.param ? "On" : "Off";
                         });

// Which active users a caller sees depends on his level: level 2 only lower levels and himself,
// higher levels everyone; newest account first, inactive accounts never.
TEST(ContentUserListing, DependsOnTheCallersLevel) {
  ContentServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  TestDatabase& db = server.db();
  // The last argument sets the account's age, larger being older: u2 with 0 is listed first and
  // boss with 50 last.
  const std::int64_t boss = insertUser(db, "boss", "admin", true, 50);
  const std::int64_t moder = insertUser(db, "moder", "moderator", true, 40);
  // Has the same level as the caller moder, so it must be missing from that list yet present in
  // the one boss gets.
  insertUser(db, "moder2", "moderator", true, 30);
  insertUser(db, "u1", "user", true, 20);
  // Lies between u1 and u2 in age but is inactive, so neither list may contain it.
  insertUser(db, "gone", "user", false, 10);
  insertUser(db, "u2", "user", true, 0);

  struct Case {
    std::int64_t caller;
    std::vector<std::string> usernames;
  };
  const std::vector<Case> cases = {
      {moder, {"u2", "u1", "moder"}},
      {boss, {"u2", "u1", "moder2", "moder", "boss"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    const auto reply = server.call("GET", "/v1/admin/users", c.caller);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> usernames;
    const auto users = dataOf(reply);
    for (const auto& user : users.as_array()) {
      usernames.emplace_back(user.at("username").as_string());
      EXPECT_FALSE(user.as_object().contains("password"));
    }
    // Comparing whole vectors checks the order as well as who is listed.
    EXPECT_EQ(usernames, c.usernames);
  }
}

}  // namespace
}  // namespace quorvia::testing::content
