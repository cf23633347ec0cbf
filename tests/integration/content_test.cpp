// Posts and comments through the real server and database: the post routes behind the token,
// creating, reading, editing with the version counter (also under two concurrent edits) and
// deleting posts, and comments with their order.

#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "integration/content_fixture.hpp"

namespace quorvia::testing::content {
namespace {

// Drives the post and comment routes of a real server over HTTP and checks the replies against
// what the database holds. GoogleTest builds a new fixture for each test, so every test has its
// own server process and its own database, and row counts over whole tables are exact. SetUp must
// see the server ready and insert the two users before a request can carry a token. Requests
// mostly go through call() of the shared server, which signs a token for the given user; the
// concurrency test opens raw connections instead, because it must have two requests pending at
// once.
class ContentPosts : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
  // that never came up. Both users get the default role "user", so what the author may do to his
  // post comes from owning it, not from a role.
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.process().stderrText();
    author_ = insertUser(server_.db(), "author");
    reader_ = insertUser(server_.db(), "reader");
  }

  std::string versionInDb(std::int64_t post) {
    return server_.db()
        .queryValue("SELECT version FROM posts WHERE id = $1::bigint", {std::to_string(post)})
        .value_or("<none>");
  }

  ContentServer server_;
  // Zero until SetUp has run, and call() takes 0 to mean a request without a token, so using these
  // ids earlier would send anonymous requests.
  std::int64_t author_ = 0;
  std::int64_t reader_ = 0;
};

// Shows the order of the checks: token first, then method and id, then the post itself, with the
// body last. GET on the bare group answers 401 without a token and 405 only with one.
TEST_F(ContentPosts, RoutesUnderThePostsGroupAfterTheToken) {
  struct Case {
    std::string method;
    std::string target;
    bool withToken;
    int status;
    std::string error;  // checked unless empty
  };
  // Ids are parsed as 64-bit integers: twenty nines exceed 9223372036854775807 and are out of
  // range, and "1x" is a syntax error, both 400. 0 and -1 parse well and only fail at the lookup,
  // hence 404. Post 987654 cannot exist, since the test inserts no posts.
  const std::vector<Case> cases = {
      {"GET", "/v1/posts", false, 401, "unauthorized"},
      {"GET", "/v1/posts", true, 405, ""},
      {"GET", "/v1/posts/abc", true, 400, "parsing \"abc\": invalid syntax"},
      {"GET", "/v1/posts/99999999999999999999", true, 400,
       "parsing \"99999999999999999999\": value out of range"},
      {"PATCH", "/v1/posts/1x", true, 400, "parsing \"1x\": invalid syntax"},
      {"GET", "/v1/posts/0", true, 404, "resource not found"},
      {"GET", "/v1/posts/-1", true, 404, "resource not found"},
      {"GET", "/v1/posts/987654", true, 404, "resource not found"},
      {"PATCH", "/v1/posts/987654", true, 404, "resource not found"},
      {"DELETE", "/v1/posts/987654", true, 404, "resource not found"},
      {"POST", "/v1/posts/987654/comments", true, 404, "resource not found"},
      // The middleware answers for a missing post before the body is looked at.
      {"POST", "/v1/posts/abc/comments", true, 400, "parsing \"abc\": invalid syntax"},
      {"GET", "/v1/admin/users/7", false, 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The body is deliberately not JSON on every request. Were it parsed before the post lookup,
    // PATCH on 987654 would answer 400 instead of the expected 404.
    const auto reply = server_.call(c.method, c.target, c.withToken ? reader_ : 0, "not json");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(reply), c.error);
    }
  }

  // The 405 reply has no JSON error to read, so the Allow header and the empty body are checked
  // here, apart from the table.
  const auto notAllowed = server_.call("GET", "/v1/posts", reader_);
  EXPECT_EQ(notAllowed.headers("Allow"), std::vector<std::string>{"POST"});
  EXPECT_EQ(notAllowed.body, "");
  // No route exists below the user listing, and the reply is the router's plain text, not the JSON
  // error envelope. The reader's role would get 403 on the listing itself, so a 404 here also
  // shows that the role guard does not answer for this path.
  const auto belowAdmin = server_.call("GET", "/v1/admin/users/7", reader_);
  EXPECT_EQ(belowAdmin.status, 404);
  EXPECT_EQ(belowAdmin.body, "404 page not found\n");
}

// The reply describes the inserted row alone: "user_id" is set, but the nested user stays
// zero-valued and "comments" is null rather than an empty list.
TEST_F(ContentPosts, CreateAnswersThePostAsInsertedWithTheTagsAsSent) {
  const auto created =
      server_.call("POST", "/v1/posts", author_, R"({"title":"Hello","content":"World"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto post = dataOf(created).as_object();
  EXPECT_GT(post.at("id").as_int64(), 0);
  EXPECT_EQ(post.at("title"), "Hello");
  EXPECT_EQ(post.at("content"), "World");
  EXPECT_EQ(post.at("user_id"), author_);
  EXPECT_TRUE(post.at("tags").is_null());
  EXPECT_EQ(post.at("version"), 0);
  EXPECT_TRUE(post.at("comments").is_null());
  EXPECT_EQ(post.at("user").at("id"), 0);
  EXPECT_FALSE(post.at("created_at").as_string().empty());
  EXPECT_EQ(post.at("created_at"), post.at("updated_at"));
  // The condition on tags belongs to the check: if the missing key had been stored as an empty
  // array, no row would match and the comparison would fail.
  EXPECT_EQ(server_.db().queryValue("SELECT title || '/' || content || '/' || user_id FROM posts "
                                    "WHERE id = $1::bigint AND tags IS NULL",
                                    {std::to_string(post.at("id").as_int64())}),
            "Hello/World/" + std::to_string(author_));

  struct TagCase {
    std::string tags;
    std::string stored;  // array_to_string of the column, or NULL
  };
  // An empty list, a list and null must stay three different things in the column. The repeated
  // "go" shows that order and duplicates survive.
  for (const auto& c : {TagCase{"[]", "{}"}, TagCase{"[\"go\",\"c++\",\"go\"]", "{go,c++,go}"},
                        TagCase{"null", "NULL"}}) {
    SCOPED_TRACE("tags " + c.tags);
    const auto reply = server_.call("POST", "/v1/posts", author_,
                                    R"({"title":"T","content":"C","tags":)" + c.tags + "}");
    ASSERT_EQ(reply.status, 201) << reply.body;
    const auto data = dataOf(reply);
    EXPECT_EQ(boost::json::serialize(data.at("tags")), c.tags == "null" ? "null" : c.tags);
    // Casting to text gives the array literal, such as {} or {go,c++,go}. coalesce turns a null
    // column into the word NULL, so it can be told apart from an empty array.
    EXPECT_EQ(server_.db().queryValue("SELECT coalesce(tags::text, 'NULL') FROM posts WHERE id = "
                                      "$1::bigint",
                                      {std::to_string(data.at("id").as_int64())}),
              c.stored);
  }
}

TEST_F(ContentPosts, CreateRefusesBadBodiesAndStoresNothing) {
  const std::string title100(100, 't');
  const std::string content1000(1000, 'c');
  // Each pass appends one accented letter of two UTF-8 bytes, giving 100 characters in 200 bytes.
  // A limit of 100 counted in bytes would refuse it.
  std::string accented100;
  for (int i = 0; i < 100; ++i)
    accented100 += "\xc3\xa9";
  struct Case {
    std::string body;
    int status;
    std::string error;  // checked unless empty
  };
  // The limits are tried from both sides: a title of 100 and a content of 1000 pass, one character
  // more fails. An empty string fails 'required' just like a missing key, and when both fields
  // fail, the messages are joined by a newline, title first.
  const std::vector<Case> cases = {
      {R"({"title":")" + title100 + R"(","content":")" + content1000 + R"("})", 201, ""},
      // Lengths count characters, not bytes: 100 two-byte characters fit.
      {R"({"title":")" + accented100 + R"(","content":"c"})", 201, ""},
      {R"({"title":")" + title100 + R"(x","content":"c"})", 400,
       "Key: 'CreatePostPayload.Title' Error:Field validation for 'Title' failed on the 'max' tag"},
      {R"({"title":"t","content":")" + content1000 + R"(x"})", 400,
       "Key: 'CreatePostPayload.Content' Error:Field validation for 'Content' failed on the 'max' "
       "tag"},
      {R"({"content":"c"})", 400,
       "Key: 'CreatePostPayload.Title' Error:Field validation for 'Title' failed on the "
       "'required' tag"},
      {R"({"title":"","content":""})", 400,
       "Key: 'CreatePostPayload.Title' Error:Field validation for 'Title' failed on the "
       "'required' tag\nKey: 'CreatePostPayload.Content' Error:Field validation for 'Content' "
       "failed on the 'required' tag"},
      {R"({"title":"t","content":"c","user_id":1})", 400, "json: unknown field \"user_id\""},
      {R"({"title":"t","content":"c","tags":"x"})", 400, ""},
      {"not json", 400, ""},
      {"", 400, ""},
  };
  int created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const auto reply = server_.call("POST", "/v1/posts", author_, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(reply), c.error);
    }
    // Counts the expected successes, not the observed ones, so a refused body that was stored
    // after all shows up in the final row count. With this table the count must be 2.
    created += c.status == 201 ? 1 : 0;
  }
  EXPECT_EQ(server_.db().queryValue("SELECT count(*) FROM posts"), std::to_string(created));
}

TEST_F(ContentPosts, UpdateAppliesPresentKeysAndRaisesTheVersion) {
  const std::int64_t post = insertPost(server_.db(), author_, "Original");
  const std::string target = "/v1/posts/" + std::to_string(post);
  const auto before = dataOf(server_.call("GET", target, author_)).as_object();

  struct Case {
    std::string body;
    std::string title;  // expected afterwards
    std::string content;
    int version;
  };
  // The cases run in order on one post, and each row expects what the earlier ones left behind, so
  // they cannot be reordered or removed alone. A null key counts as absent, while an empty title
  // is applied, although creating a post refuses it. Even "{}" raises the version, which is why
  // the fourth case still shows "Renamed" at version 4.
  const std::vector<Case> cases = {
      {"{}", "Original", "Some content", 1},
      {R"({"title":null})", "Original", "Some content", 2},
      {R"({"title":"Renamed"})", "Renamed", "Some content", 3},
      {R"({"content":"New content","title":null})", "Renamed", "New content", 4},
      {R"({"title":""})", "", "New content", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = server_.call("PATCH", target, author_, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto data = dataOf(reply).as_object();
    EXPECT_EQ(data.at("title").as_string(), c.title);
    EXPECT_EQ(data.at("content").as_string(), c.content);
    EXPECT_EQ(data.at("version"), c.version);
    // The rest as read at the start of the request, "updated_at" included.
    EXPECT_EQ(data.at("id"), post);
    EXPECT_EQ(data.at("user_id"), author_);
    EXPECT_EQ(data.at("created_at"), before.at("created_at"));
    EXPECT_TRUE(data.at("comments").is_null());
    EXPECT_EQ(versionInDb(post), std::to_string(c.version));
  }
  // Read again through GET, because the replies above only show what PATCH answered. The stored
  // "updated_at" must have moved since the read before the first edit.
  const auto stored = dataOf(server_.call("GET", target, author_)).as_object();
  EXPECT_EQ(stored.at("title"), "");
  EXPECT_EQ(stored.at("content"), "New content");
  EXPECT_NE(stored.at("updated_at"), before.at("updated_at"));

  // Refused bodies change nothing, the version included.
  for (const std::string& body : {R"({"title":")" + std::string(101, 't') + R"("})",
                                  std::string(R"({"version":7})"), std::string("[1]")}) {
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_EQ(server_.call("PATCH", target, author_, body).status, 400);
  }
  // Five accepted edits raised the version from 0 to 5. A higher number would mean that a refused
  // body had still reached the update.
  EXPECT_EQ(versionInDb(post), "5");
}

// Two edits that both read version n: the database lets exactly one raise it. A lock held here
// on the row makes both requests read the post and then wait at their update, so they really
// meet.
TEST_F(ContentPosts, TwoConcurrentEditsOneWinsTheOtherConflicts) {
  const std::int64_t post = insertPost(server_.db(), author_);
  const std::string id = std::to_string(post);

  // The lock needs a connection of its own that keeps a transaction open while the requests run.
  // The smart pointer calls PQfinish even when an ASSERT leaves the test early, and closing the
  // connection also ends the transaction and frees the row.
  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(server_.db().url().c_str()),
                                                      &PQfinish);
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
  // BEGIN and COMMIT report PGRES_COMMAND_OK, a SELECT reports PGRES_TUPLES_OK, so both count as
  // success. The status is taken before PQclear frees the result.
  const auto run = [&](const std::string& sql) {
    PGresult* result = PQexec(locker.get(), sql.c_str());
    const auto status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  ASSERT_TRUE(run("BEGIN"));
  // FOR UPDATE blocks other writers of the row but not plain reads, so both requests can read
  // version 0 and then stop at their update. Without the BEGIN before it the lock would end with
  // this statement.
  ASSERT_TRUE(run("SELECT 1 FROM posts WHERE id = " + id + " FOR UPDATE"));

  // call() returns only with a reply, so the first edit would wait behind the lock and the second
  // would never be sent. Raw connections let both be sent first and read later.
  std::vector<HttpConnection> edits(2);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string body = R"({"title":"edit )" + std::to_string(i) + R"("})";
    ASSERT_TRUE(edits[i].connect(server_.port()));
    ASSERT_TRUE(edits[i].send(
        "PATCH /v1/posts/" + id + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
        accessToken(author_) + "\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  // Both updates wait for the lock: both have read version 0 by now.
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  std::string waiting;
  while (std::chrono::steady_clock::now() < deadline) {
    // The count is limited to this test's own database, so sessions of other tests running on the
    // same PostgreSQL server do not disturb it. The locker holds its lock and does not wait, which
    // leaves the two edits as the expected "2".
    waiting = server_.db()
                  .queryValue(
                      "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                      "current_database() AND wait_event_type = 'Lock'")
                  .value_or("");
    if (waiting == "2")
      break;
    std::this_thread::sleep_for(10ms);
  }
  // Releasing the row lets one edit go from version 0 to 1, while the other still holds version 0
  // and conflicts.
  ASSERT_TRUE(run("COMMIT"));
  // Without both waiting, the statuses would prove nothing: a late edit could read version 1 and
  // succeed as well, giving two 200 replies and version 2.
  ASSERT_EQ(waiting, "2");

  std::vector<int> statuses;
  for (auto& edit : edits) {
    const auto reply = edit.readResponse(kHttpTimeout, "PATCH");
    ASSERT_TRUE(reply.has_value()) << edit.lastError();
    statuses.push_back(reply->status);
    if (reply->status == 200) {
      EXPECT_EQ(dataOf(*reply).at("version"), 1);
    } else {
      EXPECT_EQ(reply->body, "{\"error\":\"resource conflict\"}\n");
    }
  }
  // Either edit may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ(versionInDb(post), "1");
  EXPECT_EQ(server_.logLines("conflict", 1).size(), 1u);
}

TEST_F(ContentPosts, DeleteAnswers204ThenTheGoneReplies) {
  const std::int64_t post = insertPost(server_.db(), author_);
  const std::string target = "/v1/posts/" + std::to_string(post);
  const auto deleted = server_.call("DELETE", target, author_);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // The deleted post was the only one in this database, so the table must now be empty.
  EXPECT_EQ(server_.db().queryValue("SELECT count(*) FROM posts"), "0");
  // Deleting again answers 404, not a second 204. The "{}" body is one PATCH accepts, so its 404
  // can only come from the missing post.
  for (const std::string method : {"DELETE", "GET", "PATCH"}) {
    SCOPED_TRACE(method);
    const auto reply = server_.call(method, target, author_, "{}");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(errorOf(reply), "resource not found");
  }
}

TEST_F(ContentPosts, CommentsAreCreatedByAnyCallerAndListedNewestFirst) {
  const std::int64_t post = insertPost(server_.db(), author_);
  const std::string target = "/v1/posts/" + std::to_string(post);
  // A read of a post without comments gives an empty list, unlike the replies to create and edit,
  // where "comments" is null.
  const auto empty = dataOf(server_.call("GET", target, reader_));
  EXPECT_EQ(boost::json::serialize(empty.at("comments")), "[]");
  EXPECT_EQ(empty.at("user").at("id"), 0);

  // The reader, of the plain user role, comments on someone else's post.
  const auto first = server_.call("POST", target + "/comments", reader_, R"({"content":"first"})");
  ASSERT_EQ(first.status, 201) << first.body;
  const auto comment = dataOf(first).as_object();
  EXPECT_GT(comment.at("id").as_int64(), 0);
  EXPECT_EQ(comment.at("post_id"), post);
  EXPECT_EQ(comment.at("user_id"), reader_);
  EXPECT_EQ(comment.at("content"), "first");
  EXPECT_FALSE(comment.at("created_at").as_string().empty());
  EXPECT_FALSE(comment.at("updated_at").as_string().empty());
  // The reply to a new comment leaves its user zero-valued; only the later read fills in the id
  // and username.
  EXPECT_EQ(comment.at("user").at("id"), 0);
  EXPECT_EQ(comment.at("user").at("username"), "");

  const auto second = server_.call("POST", target + "/comments", author_,
                                   R"({"content":")" + std::string(1000, 'c') + R"("})");
  ASSERT_EQ(second.status, 201) << second.body;

  const auto read = dataOf(server_.call("GET", target, reader_));
  const auto& comments = read.at("comments").as_array();
  ASSERT_EQ(comments.size(), 2u);
  // The second comment comes first in the list. Its "updated_at" is empty here, although the reply
  // that created it carried a time.
  EXPECT_EQ(comments[0].at("id"), dataOf(second).at("id"));
  EXPECT_EQ(comments[0].at("user").at("id"), author_);
  EXPECT_EQ(comments[0].at("user").at("username"), "author");
  EXPECT_EQ(comments[0].at("updated_at"), "");
  EXPECT_EQ(comments[1].at("id"), comment.at("id"));
  EXPECT_EQ(comments[1].at("user").at("username"), "reader");

  struct Case {
    std::string body;
    std::string error;  // checked unless empty
  };
  const std::vector<Case> refused = {
      {R"({"content":""})",
       "Key: 'CreateCommentPayload.Content' Error:Field validation for 'Content' failed on the "
       "'required' tag"},
      {"{}", ""},
      {R"({"content":")" + std::string(1001, 'c') + R"("})",
       "Key: 'CreateCommentPayload.Content' Error:Field validation for 'Content' failed on the "
       "'max' tag"},
      {R"({"content":"ok","post_id":1})", "json: unknown field \"post_id\""},
      {"not json", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const auto reply = server_.call("POST", target + "/comments", reader_, c.body);
    EXPECT_EQ(reply.status, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(reply), c.error);
    }
  }
  // Only the two accepted comments are stored; the five refused bodies left no row.
  EXPECT_EQ(server_.db().queryValue("SELECT count(*) FROM comments"), "2");
}

// The whole reply of a read, byte for byte, built from what the writes answered: the post, its
// comments newest first with an empty "updated_at" and only the author's id and name, and
// zero-valued users. The other methods on the same post still answer without comments.
TEST_F(ContentPosts, ReadAnswersThePostWithItsCommentsAndOtherMethodsWithout) {
  const auto created =
      server_.call("POST", "/v1/posts", author_, R"({"title":"T <&>","content":"C","tags":["a"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto post = dataOf(created).as_object();
  const std::string target = "/v1/posts/" + std::to_string(post.at("id").as_int64());
  // A user object with only id and username set, as comments carry their author.
  const auto userJson = [](std::int64_t id, const std::string& username) {
    return R"({"id":)" + std::to_string(id) + R"(,"first_name":"","last_name":"","username":")" +
           username +
           R"(","email":"","is_active":false,"role_id":0,)"
           R"("role":{"id":0,"name":"","level":0,"description":""},"created_at":"",)"
           R"("updated_at":""})";
  };
  const std::string zeroUser = userJson(0, "");
  const auto postJson = [&](const std::string& comments) {
    return R"({"data":{"id":)" + std::to_string(post.at("id").as_int64()) +
           R"(,"content":"C","title":"T \u003c\u0026\u003e","user_id":)" + std::to_string(author_) +
           R"(,"tags":["a"],"created_at":")" + std::string(post.at("created_at").as_string()) +
           R"(","updated_at":")" + std::string(post.at("updated_at").as_string()) +
           R"(","version":0,"comments":)" + comments + R"(,"user":)" + zeroUser + "}}\n";
  };
  const auto read = server_.call("GET", target, reader_);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body, postJson("[]"));

  struct Written {
    std::int64_t by;
    std::string name;
    boost::json::object reply;
  };
  // Kept in the order of writing; each reply is filled in by the loop, since the expected list
  // needs the ids and times the server chose.
  std::vector<Written> written = {{reader_, "reader", {}}, {author_, "author", {}}};
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto reply = server_.call("POST", target + "/comments", written[i].by,
                                    R"({"content":"comment )" + std::to_string(i) + R"("})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    written[i].reply = dataOf(reply).as_object();
  }
  // An orphan, whose author has no users row, is never listed.
  ASSERT_TRUE(server_.db().exec(
      "INSERT INTO comments (post_id, user_id, content) VALUES ($1::bigint, 987654321, 'x')",
      {std::to_string(post.at("id").as_int64())}));
  // Walks the written comments backwards to get newest first: the author's "comment 1", then the
  // reader's "comment 0". A comma goes in only once something follows the opening bracket. The
  // orphan was inserted last, so it would head the list if it were shown.
  std::string comments = "[";
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const auto& c = it->reply;
    if (comments.size() > 1)
      comments += ",";
    comments += R"({"id":)" + std::to_string(c.at("id").as_int64()) + R"(,"post_id":)" +
                std::to_string(post.at("id").as_int64()) + R"(,"user_id":)" +
                std::to_string(it->by) + R"(,"content":")" +
                std::string(c.at("content").as_string()) + R"(","created_at":")" +
                std::string(c.at("created_at").as_string()) + R"(","updated_at":"","user":)" +
                userJson(it->by, it->name) + "}";
  }
  comments += "]";
  const auto listed = server_.call("GET", target, reader_);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, postJson(comments));

  // The post has comments by now, yet the edit reply still says null, so null there does not mean
  // that there are none. The delete that follows also succeeds with those comments in place.
  const auto edited = server_.call("PATCH", target, author_, "{}");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_TRUE(dataOf(edited).at("comments").is_null());
  EXPECT_EQ(server_.call("DELETE", target, author_).status, 204);
  EXPECT_EQ(server_.call("GET", target, reader_).status, 404);
}

}  // namespace
}  // namespace quorvia::testing::content
