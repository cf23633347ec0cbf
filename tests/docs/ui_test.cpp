// The documentation handler in-process: its four cases, content types and the page settings.

#include "docs/ui.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <regex>
#include <string>
#include <vector>

#include "docs/ui_files.hpp"

namespace quorvia::docs {
namespace {

// The fixture passes this as the page's url setting, and the page settings test looks for the same
// text in the rendered HTML, so the two must change together.
constexpr std::string_view kDocsURL = "127.0.0.1:8080/swagger/doc.json";

// Runs the handler coroutine to its end on a private io_context and hands back the filled
// response. The lambda captures by reference, which works because r, w and handler all outlive the
// run below. An exception leaving the handler is discarded by detached, so it shows only through
// what w then holds.
http::Response get(const http::Handler& handler, std::string_view target) {
  http::Request r;
  r.message.method(boost::beast::http::verb::get);
  r.message.target(target);
  http::Response w;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await handler(r, w); }, boost::asio::detached);
  // Nothing runs before this call; it returns once the coroutine has finished and no work is left,
  // so w is complete afterwards.
  io.run();
  return w;
}

std::string contentType(const http::Response& w) {
  return std::string(w.header("Content-Type"));
}
std::string body(const http::Response& w) {
  return w.message().body();
}

class DocsHandler : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees a handler used by
  // another. The instance name stays at its default, which the doc.json test expects to select
  // SwaggerInfo.
  http::Handler handler = NewUiHandler({.url = std::string(kDocsURL)});
};

struct FileCase {
  std::string target;
  std::string contentType;
  std::string file;  // the embedded file the body must equal
};

TEST_F(DocsHandler, ServesTheEmbeddedFilesWithTheirContentTypes) {
  const std::vector<FileCase> cases = {
      {"/v1/swagger/swagger-ui.css", "text/css; charset=utf-8", "swagger-ui.css"},
      {"/v1/swagger/index.css", "text/css; charset=utf-8", "index.css"},
      {"/v1/swagger/swagger-ui-bundle.js", "application/javascript", "swagger-ui-bundle.js"},
      {"/v1/swagger/swagger-ui-standalone-preset.js", "application/javascript",
       "swagger-ui-standalone-preset.js"},
      {"/v1/swagger/favicon-32x32.png", "image/png", "favicon-32x32.png"},
      {"/v1/swagger/favicon-16x16.png?v=2", "image/png", "favicon-16x16.png"},
      {"/v1/swagger/oauth2-redirect.html", "text/html; charset=utf-8", "oauth2-redirect.html"},
      // Only the last part of the path counts.
      {"/v1/swagger/deeper/folder/swagger-ui.css", "text/css; charset=utf-8", "swagger-ui.css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The expected bytes come from the embedded table by plain name, while the handler has to
    // derive that name from the target, for example by dropping "?v=2". The two asserts stop a
    // null dereference and keep an empty reply from matching an empty file.
    const UiFile* file = findUiFile(c.file);
    ASSERT_NE(file, nullptr);
    ASSERT_FALSE(file->bytes.empty());
    const auto w = get(handler, c.target);
    EXPECT_EQ(w.status(), 200u);
    EXPECT_EQ(contentType(w), c.contentType);
    // Compared with == inside EXPECT_TRUE so that a mismatch prints a size instead of dumping a
    // whole script or image.
    EXPECT_TRUE(body(w) == file->bytes) << "body of " << body(w).size() << " bytes";
  }
  // Binary files arrive whole, NUL bytes included.
  EXPECT_EQ(findUiFile("favicon-32x32.png")->bytes.substr(0, 8),
            std::string_view("\x89PNG\r\n\x1a\n", 8));
}

// The targets are near misses: a known name with an extra suffix, one missing its last letter, an
// escaped dot that must stay undecoded, and doc.json as a folder, where the last part is "x".
TEST_F(DocsHandler, AnswersUnknownFilesWithTheNotFoundReply) {
  for (const auto* target :
       {"/v1/swagger/missing.js", "/v1/swagger/swagger-ui.js.map", "/v1/swagger/index.htm",
        "/v1/swagger/swagger-ui%2ecss", "/v1/swagger/doc.json/x"}) {
    SCOPED_TRACE(target);
    const auto w = get(handler, target);
    EXPECT_EQ(w.status(), 404u);
    EXPECT_EQ(contentType(w), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(body(w), "404 page not found\n");
  }
}

TEST_F(DocsHandler, ServesTheRegisteredDescriptionUnderAnyFolder) {
  // With the default listen address the page asks for :8080/swagger/doc.json relative to its
  // own folder.
  for (const auto* target : {"/v1/swagger/doc.json", "/v1/swagger/:8080/swagger/doc.json",
                             "/v1/swagger/127.0.0.1:8080/swagger/doc.json?x=1"}) {
    SCOPED_TRACE(target);
    const auto w = get(handler, target);
    EXPECT_EQ(w.status(), 200u);
    EXPECT_EQ(contentType(w), "application/json; charset=utf-8");
    EXPECT_EQ(body(w), SwaggerInfo.readDoc());
  }
}

// Building the handler with an unregistered instance name must succeed; the failure appears when
// doc.json is requested.
TEST(DocsHandlerWithoutDescription, AnswersDocJsonWithStatus500) {
  const auto handler = NewUiHandler({.url = "doc.json", .instanceName = "never-registered"});
  const auto w = get(handler, "/v1/swagger/doc.json");
  EXPECT_EQ(w.status(), 500u);
  EXPECT_EQ(contentType(w), "text/plain; charset=utf-8");
  EXPECT_EQ(body(w), "Internal Server Error\n");
  // The rest of the handler still works.
  EXPECT_EQ(get(handler, "/v1/swagger/index.html").status(), 200u);
}

// A path ending in a slash gets index.html appended and loses its query. The last case also has to
// lose one leading slash, because a browser reads a Location starting with "//" as a host name and
// would leave this server.
TEST_F(DocsHandler, RedirectsTheFolderToItsIndexPage) {
  struct Case {
    std::string target;
    std::string location;
  };
  for (const auto& c : std::vector<Case>{
           {"/v1/swagger/", "/v1/swagger/index.html"},
           {"/v1/swagger/?tab=1", "/v1/swagger/index.html"},
           {"/v1/swagger/nested/", "/v1/swagger/nested/index.html"},
           {"//elsewhere.example/", "/elsewhere.example/index.html"},
       }) {
    SCOPED_TRACE(c.target);
    const auto w = get(handler, c.target);
    EXPECT_EQ(w.status(), 301u);
    EXPECT_EQ(w.header("Location"), c.location);
  }
}

// The fixture sets just the url, so the other strings pin the default settings as they are
// rendered.
TEST_F(DocsHandler, ServesThePageBuiltFromItsSettings) {
  const auto w = get(handler, "/v1/swagger/index.html");
  EXPECT_EQ(w.status(), 200u);
  EXPECT_EQ(contentType(w), "text/html; charset=utf-8");
  const std::string page = body(w);
  for (const auto* setting :
       {R"(url: "127.0.0.1:8080/swagger/doc.json")", R"(dom_id: "#swagger-ui")",
        R"(<div id="swagger-ui">)", "deepLinking: true", R"(docExpansion: "list")",
        "persistAuthorization: false", "defaultModelsExpandDepth: 1",
        R"(layout: "StandaloneLayout")", "validatorUrl: null"}) {
    EXPECT_NE(page.find(setting), std::string::npos) << setting;
  }
}

TEST(DocsPage, EveryFileItLoadsIsEmbedded) {
  const std::string page = renderUiPage({.url = "doc.json"});
  // The capture group holds the name after "./", so href="./index.css" yields index.css.
  const std::regex reference(R"re((?:href|src)="\./([^"]+)")re");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  // Without this floor, a change in the page's markup that stopped the pattern from matching would
  // leave the loop below empty and the test passing.
  EXPECT_GE(names.size(), 5u);
  for (const auto& name : names)
    EXPECT_NE(findUiFile(name), nullptr) << name;
}

TEST(DocsPage, KeepsItsSettingsInsideTheirStrings) {
  const std::string page =
      renderUiPage({.url = R"(x"</script><script>alert(1)</script>)", .domID = R"(a"b<c)"});
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find(R"(url: "x\"\u003c/script\u003e\u003cscript\u003ealert(1))"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<div id="a&#34;b&lt;c">)"), std::string::npos);
}

}  // namespace
}  // namespace quorvia::docs
