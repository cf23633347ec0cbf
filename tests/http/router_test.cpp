// The route tree: which handler a method and path reach, through which group middleware, and
// the tree's own 404 and 405 replies.

#include "http/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/handler_call.hpp"

namespace quorvia::http {
namespace {

using testing::callHandler;
using testing::headerValues;
using testing::makeRequest;

// Answers with its name and the path parameters it sees: "get id=5".
Handler named(std::string name) {
  // The name is captured by value, since the parameter is gone by the time a request arrives. The
  // coroutine reads it through the lambda, so the handler must stay alive until the reply is done.
  return [name](Request& r, Response& w) -> boost::asio::awaitable<void> {
    std::string body = name;
    // Parameters are printed in the order they are stored, so the expected bodies also check that
    // order and reveal duplicates.
    for (const auto& [key, value] : r.pathParams)
      body += " " + key + "=" + value;
    w.write(body);
    co_return;
  };
}

// Group middleware that leaves its name in the reply's "X-Trace" headers.
Middleware trace(std::string name) {
  return [name](Handler next) -> Handler {
    // The outer lambda receives the handler it wraps; this inner one runs for each request and
    // keeps its own copies of name and next.
    return [name, next](Request& r, Response& w) -> boost::asio::awaitable<void> {
      // Adding the name before awaiting next puts the outermost middleware first. addHeader keeps
      // the names already there, where a replacing call would leave only the innermost.
      w.addHeader("X-Trace", name);
      co_await next(r, w);
    };
  };
}

// The shape of the service's tree, with a static route beside a parameter group.
Handler buildTree() {
  Router root;
  root.use(trace("root"));
  root.route("/v1", [](Router& v1) {
    v1.get("/health", named("health"));
    v1.get("/swagger/*", named("swagger"));
    v1.route("/posts", [](Router& posts) {
      posts.use(trace("posts"));
      posts.post("/", named("create"));
      // A request for this path must not pass through the "post" middleware of the group below,
      // and its trace shows that.
      posts.get("/latest", named("latest"));
      posts.route("/{id}", [](Router& post) {
        // Runs for whatever lies below an id, even when nothing matches there: "/v1/posts/5/likes"
        // is a 404 that still carries "post".
        post.use(trace("post"));
        post.get("/", named("get"));
        post.patch("/", named("update"));
        post.post("/comments", named("comment"));
      });
    });
    v1.route("/users", [](Router& users) {
      // The users group has no middleware of its own, so this route's trace is just "root".
      users.put("/activate/{token}", named("activate"));
      users.route("/me", [](Router& me) {
        me.use(trace("me"));
        me.get("/", named("me"));
      });
    });
    v1.route("/admin", [](Router& admin) {
      admin.use(trace("admin"));
      admin.route("/users", [](Router& users) {
        users.get("/", named("list"));
        // Declares the prefix without any route, so "/v1/admin/users/7" gets a 404 after the admin
        // middleware has run.
        users.group("/{id}");
      });
    });
  });
  // The router is a local that ends here, so the returned handler must work without it.
  return root.handler();
}

// One request and the reply it must get. trace is checked for every status, so a 404 or 405 also
// tells how deep into the groups the request came.
struct Case {
  std::string method;
  std::string target;
  unsigned status;
  std::string body;                // for 200: the handler's name and parameters
  std::vector<std::string> trace;  // group middleware that ran, outermost first
  std::vector<std::string> allow;  // for 405, in any order
};

TEST(Router, MatchesMethodAndPathThroughNestedGroups) {
  const Handler tree = buildTree();
  const std::vector<std::string> root = {"root"};
  const std::vector<std::string> posts = {"root", "posts"};
  const std::vector<std::string> post = {"root", "posts", "post"};
  // Only group roots accept a closing slash: "/v1/posts/" is answered, while "/v1/health/" is a
  // 404. Methods are case-sensitive, so "get" is treated like the unknown BREW and gets a 405 with
  // no Allow header. The wildcard takes the rest of the path, slashes included, and may be empty,
  // but the slash before it is required, so "/v1/swagger" is a 404.
  const std::vector<Case> cases = {
      {"GET", "/v1/health", 200, "health", root, {}},
      {"GET", "/v1/health?verbose=1", 200, "health", root, {}},
      {"GET", "/v1/health/", 404, "", root, {}},
      {"PUT", "/v1/health", 405, "", root, {"GET"}},
      {"HEAD", "/v1/health", 405, "", root, {"GET"}},
      {"BREW", "/v1/health", 405, "", root, {}},
      {"get", "/v1/health", 405, "", root, {}},
      {"GET", "/v2/health", 404, "", root, {}},
      {"GET", "/v1", 404, "", root, {}},
      {"GET", "/v1x/health", 404, "", root, {}},
      // Group roots answer with and without the slash.
      {"POST", "/v1/posts", 200, "create", posts, {}},
      {"POST", "/v1/posts/", 200, "create", posts, {}},
      {"GET", "/v1/posts", 405, "", posts, {"POST"}},
      // A static segment wins over the parameter group beside it.
      {"GET", "/v1/posts/latest", 200, "latest", posts, {}},
      {"GET", "/v1/posts/5", 200, "get id=5", post, {}},
      {"GET", "/v1/posts/5/", 200, "get id=5", post, {}},
      {"PATCH", "/v1/posts/5", 200, "update id=5", post, {}},
      {"DELETE", "/v1/posts/5", 405, "", post, {"GET", "PATCH"}},
      {"POST", "/v1/posts/5/comments", 200, "comment id=5", post, {}},
      {"GET", "/v1/posts/5/comments", 405, "", post, {"POST"}},
      {"GET", "/v1/posts/5/likes", 404, "", post, {}},
      // A parameter never matches an empty segment.
      {"GET", "/v1/posts//", 404, "", posts, {}},
      {"PUT", "/v1/users/activate/abc", 200, "activate token=abc", root, {}},
      {"PUT", "/v1/users/activate/a%2Fb", 200, "activate token=a%2Fb", root, {}},
      {"PUT", "/v1/users/activate/", 404, "", root, {}},
      {"PUT", "/v1/users/activate/a/b", 404, "", root, {}},
      {"GET", "/v1/users/7", 404, "", root, {}},
      {"GET", "/v1/users/me", 200, "me", {"root", "me"}, {}},
      {"GET", "/v1/users/me/", 200, "me", {"root", "me"}, {}},
      {"GET", "/v1/admin/users", 200, "list", {"root", "admin"}, {}},
      {"GET", "/v1/admin/users/", 200, "list", {"root", "admin"}, {}},
      // An empty group: its prefix's middleware runs, then nothing matches.
      {"GET", "/v1/admin/users/7", 404, "", {"root", "admin"}, {}},
      {"GET", "/v1/admin/users/7/x", 404, "", {"root", "admin"}, {}},
      {"GET", "/v1/swagger/index.html", 200, "swagger *=index.html", root, {}},
      {"GET", "/v1/swagger/", 200, "swagger *=", root, {}},
      {"GET", "/v1/swagger/a/b.js", 200, "swagger *=a/b.js", root, {}},
      {"GET", "/v1/swagger", 404, "", root, {}},
      // Matching sees the path as sent: an escaped letter is not that letter.
      {"GET", "/v1/h%65alth", 404, "", root, {}},
      {"GET", "*", 404, "", root, {}},
  };
  // All cases share one tree, so nothing a request leaves behind may change the next one's result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = makeRequest(c.method, c.target);
    const Response w = callHandler(tree, r);
    EXPECT_EQ(w.status(), c.status);
    // Compares the full list, so missing, surplus and misordered middleware all fail.
    EXPECT_EQ(headerValues(w, "X-Trace"), c.trace);
    if (c.status == 200) {
      EXPECT_EQ(w.message().body(), c.body);
    }
    auto allow = headerValues(w, "Allow");
    // Each allowed method arrives as an Allow value of its own. Only the actual values are sorted,
    // so the table has to list them alphabetically, as in GET, PATCH.
    std::sort(allow.begin(), allow.end());
    EXPECT_EQ(allow, c.allow);
  }
}

TEST(Router, NotFoundAndMethodNotAllowedReplies) {
  const Handler tree = buildTree();
  auto missing = makeRequest("GET", "/nowhere");
  const Response notFound = callHandler(tree, missing);
  EXPECT_EQ(notFound.status(), 404u);
  EXPECT_EQ(notFound.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(notFound.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(notFound.message().body(), "404 page not found\n");

  auto wrongMethod = makeRequest("POST", "/v1/health");
  const Response notAllowed = callHandler(tree, wrongMethod);
  EXPECT_EQ(notAllowed.status(), 405u);
  // With an empty body there is no write to send the status, so the tree must have written the
  // header itself. Unlike the 404, this reply has no text and no content type.
  EXPECT_TRUE(notAllowed.headerWritten());
  EXPECT_EQ(notAllowed.message().body(), "");
  EXPECT_EQ(notAllowed.header("Content-Type"), "");
}

TEST(Router, ParameterOfAnOuterGroupReachesTheHandlerOnce) {
  Router root;
  // Each group adds its own parameter, so x must still be there when the inner group has matched
  // y.
  root.route("/a/{x}",
             [](Router& a) { a.route("/b/{y}", [](Router& b) { b.get("/", named("leaf")); }); });
  const Handler tree = root.handler();
  auto r = makeRequest("GET", "/a/1/b/2/");
  // The exact body rules out a repeated parameter, which would read "x=1 x=1 y=2".
  EXPECT_EQ(callHandler(tree, r).message().body(), "leaf x=1 y=2");
}

TEST(Router, LaterRegistrationOfARouteReplacesTheEarlierOne) {
  Router root;
  root.get("/x", named("first"));
  // Same method and pattern as the line before: this handler must take the place of "first", with
  // no error and no second match.
  root.get("/x", named("second"));
  const Handler tree = root.handler();
  auto r = makeRequest("GET", "/x");
  EXPECT_EQ(callHandler(tree, r).message().body(), "second");
}

}  // namespace
}  // namespace quorvia::http
