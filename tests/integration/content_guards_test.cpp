// The role and ownership guards through the real server: who may edit and delete a post and
// list the users, and what happens when the role rows the routes name are missing.

#include <map>
#include <string>
#include <vector>

#include "integration/content_fixture.hpp"

namespace quorvia::testing::content {
namespace {

class ContentGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.process().stderrText();
    TestDatabase& db = server_.db();
    callers_ = {{"author", insertUser(db, "author", "user")},
                {"user", insertUser(db, "someone", "user")},
                {"moderator", insertUser(db, "moder", "moderator")},
                {"admin", insertUser(db, "boss", "admin")}};
  }

  ContentServer server_;
  std::map<std::string, std::int64_t> callers_;
};

struct GuardCase {
  std::string caller;
  std::string method;  // on a fresh post of the author; "LIST" for GET /v1/admin/users
  int status;
};

// Roles compare by level: equal levels pass, the author needs none for his own post.
TEST_F(ContentGuards, WhoMayEditDeleteAndList) {
  const std::vector<GuardCase> cases = {
      {"author", "PATCH", 200},     {"user", "PATCH", 403},     {"moderator", "PATCH", 200},
      {"admin", "PATCH", 200},      {"author", "DELETE", 204},  {"user", "DELETE", 403},
      {"moderator", "DELETE", 403}, {"admin", "DELETE", 204},   {"author", "LIST", 403},
      {"user", "LIST", 403},        {"moderator", "LIST", 200}, {"admin", "LIST", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.method);
    const std::int64_t post = insertPost(server_.db(), callers_.at("author"), "Kept");
    const std::string target =
        c.method == "LIST" ? "/v1/admin/users" : "/v1/posts/" + std::to_string(post);
    const std::string method = c.method == "LIST" ? "GET" : c.method;
    const auto reply =
        server_.call(method, target, callers_.at(c.caller), R"({"title":"Changed"})");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(errorOf(reply), "forbidden");
    }
    // A refused caller changes nothing.
    const auto title = server_.db().queryValue("SELECT title FROM posts WHERE id = $1::bigint",
                                               {std::to_string(post)});
    if (c.method == "PATCH") {
      EXPECT_EQ(title, c.status == 200 ? "Changed" : "Kept");
    } else if (c.method == "DELETE" && c.status == 403) {
      EXPECT_EQ(title, "Kept");
    }
  }
  const auto forbidden = server_.logLines("forbidden", 5);
  ASSERT_EQ(forbidden.size(), 5u);
  for (const auto& line : forbidden)
    EXPECT_EQ(line.at("error"), "forbidden");
}

// Without the role rows a role decision fails as an internal error, while the author, who needs
// no decision, goes on editing and deleting.
TEST_F(ContentGuards, MissingRoleRowsFailRoleDecisionsOnly) {
  ASSERT_TRUE(server_.db().exec(
      "UPDATE roles SET name = name || '-renamed' WHERE name IN ('moderator', 'admin')"));
  const std::vector<GuardCase> cases = {
      {"author", "PATCH", 200}, {"admin", "PATCH", 500}, {"author", "DELETE", 204},
      {"admin", "DELETE", 500}, {"user", "DELETE", 500}, {"admin", "LIST", 500},
  };
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.method);
    const std::int64_t post = insertPost(server_.db(), callers_.at("author"));
    const std::string target =
        c.method == "LIST" ? "/v1/admin/users" : "/v1/posts/" + std::to_string(post);
    const std::string method = c.method == "LIST" ? "GET" : c.method;
    const auto reply = server_.call(method, target, callers_.at(c.caller), "{}");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 500) {
      EXPECT_EQ(errorOf(reply), "internal server error");
      EXPECT_EQ(server_.logError("internal server error", ++failures), "resource not found");
    }
  }
}

}  // namespace
}  // namespace quorvia::testing::content
