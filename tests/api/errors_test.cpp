// The error replies: status, body, extra header and the log line of each.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.hpp"

namespace quorvia::api {
namespace {

// An api whose logger writes into lines.
struct LoggedApi {
  std::vector<std::string> lines;
  std::mutex mutex;
  api app;

  LoggedApi() {
    log::LoggerOptions options;
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    app.logger = log::Logger(std::move(options));
  }
};

http::Request makeRequest() {
  http::Request r;
  r.message.method_string("PATCH");
  r.message.target("/v1/posts/7?draft=1");
  return r;
}

struct ErrorCase {
  std::string name;
  std::function<void(const api&, http::Response&, const http::Request&)> reply;
  unsigned status;
  std::string level;
  std::string msg;
  std::string body;
  std::string extraHeader;
  std::string extraValue;
};

TEST(ErrorReplies, EachWritesItsLogLineAndFixedReply) {
  const auto cause = util::Error::New("the <cause>");
  const std::vector<ErrorCase> cases = {
      {"internal", [&](auto& a, auto& w, auto& r) { a.internalServerError(w, r, cause); }, 500,
       "error", "internal server error", R"({"error":"internal server error"})", "", ""},
      {"bad request", [&](auto& a, auto& w, auto& r) { a.badRequestError(w, r, cause); }, 400,
       "warn", "bad request", R"({"error":"the \u003ccause\u003e"})", "", ""},
      {"not found", [&](auto& a, auto& w, auto& r) { a.notFoundError(w, r, cause); }, 404, "warn",
       "not found", R"({"error":"resource not found"})", "", ""},
      {"conflict", [&](auto& a, auto& w, auto& r) { a.conflictError(w, r, cause); }, 409, "error",
       "conflict", R"({"error":"resource conflict"})", "", ""},
      {"unauthorized", [&](auto& a, auto& w, auto& r) { a.unauthorizedError(w, r, cause); }, 401,
       "warn", "unauthorized", R"({"error":"unauthorized"})", "", ""},
      {"basic unauthorized",
       [&](auto& a, auto& w, auto& r) { a.unauthorizedBasicError(w, r, cause); }, 401, "warn",
       "unauthorized", R"({"error":"basic unauthorized"})", "WWW-Authenticate",
       R"(Basic realm="restricted", charset="UTF-8")"},
      {"forbidden", [&](auto& a, auto& w, auto& r) { a.forbiddenError(w, r, cause); }, 403, "warn",
       "forbidden", R"({"error":"forbidden"})", "", ""},
      {"rate limit", [&](auto& a, auto& w, auto& r) { a.rateLimitExceededError(w, r, "1m0s"); },
       429, "warn", "rate limit exceeded", R"({"error":"too many requests, retry after 1m0s"})",
       "Retry-After", "1m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedApi logged;
    const auto request = makeRequest();
    http::Response w;
    c.reply(logged.app, w, request);

    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.message().body(), c.body + "\n");
    if (!c.extraHeader.empty()) {
      EXPECT_EQ(w.header(c.extraHeader), c.extraValue);
    }
    EXPECT_EQ(w.header("WWW-Authenticate").empty(), c.extraHeader != "WWW-Authenticate");

    ASSERT_EQ(logged.lines.size(), 1u);
    const auto line = boost::json::parse(logged.lines[0]).as_object();
    EXPECT_EQ(line.at("level").as_string(), c.level);
    EXPECT_EQ(line.at("msg").as_string(), c.msg);
    EXPECT_EQ(line.at("method").as_string(), "PATCH");
    EXPECT_EQ(line.at("path").as_string(), "/v1/posts/7");
    if (c.name == "rate limit") {
      EXPECT_FALSE(line.contains("error"));
    } else {
      EXPECT_EQ(line.at("error").as_string(), "the <cause>");
    }
    // Fields come in the order method, path, error.
    EXPECT_LT(logged.lines[0].find("\"method\""), logged.lines[0].find("\"path\""));
  }
}

TEST(JsonReplies, DataEnvelopeWrapsAnyValue) {
  api app;
  http::Response w;
  app.jsonResponse(w, 201, std::vector<std::string>{"a&b"});
  EXPECT_EQ(w.status(), 201u);
  EXPECT_EQ(w.message().body(), "{\"data\":[\"a\\u0026b\"]}\n");
}

}  // namespace
}  // namespace quorvia::api
