// The error replies: status, body, extra header and the log line of each.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "db/connect_gate.hpp"
#include "store/errors.hpp"

namespace quorvia::api {
namespace {

// An api whose logger writes into lines.
struct LoggedApi {
  // One entry per call of the sink, so its size is the number of log lines a test has caused.
  std::vector<std::string> lines;
  std::mutex mutex;
  // Declared after lines and mutex, so it is destroyed before them: the logger's sink writes to
  // both.
  api app;

  // The sink captures this, so the object has to stay where it was built. The mutex member sees to
  // that, since it makes the struct neither copyable nor movable.
  LoggedApi() {
    log::LoggerOptions options;
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      // Builds a string from the view, so the entry does not depend on the logger's buffer after
      // the call.
      lines.emplace_back(line);
    };
    app.logger = log::Logger(std::move(options));
  }
};

// The target carries a query so that the tests can see it dropped: the log line is expected to
// have the path /v1/posts/7 without ?draft=1.
http::Request makeRequest() {
  http::Request r;
  r.message.method_string("PATCH");
  r.message.target("/v1/posts/7?draft=1");
  return r;
}

// The replies take different arguments after the request: an error, a retry text, or a name and an
// error. Each case wraps its call in a lambda, so that one loop can run them all through the same
// signature.
struct ErrorCase {
  std::string name;
  std::function<void(const api&, http::Response&, const http::Request&)> reply;
  unsigned status;
  std::string level;
  std::string msg;
  // Without the newline that ends each body; the comparison adds it.
  std::string body;
  // Empty when the reply has no header of its own to check.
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
      {"service unavailable",
       [&](auto& a, auto& w, auto& r) { a.serviceUnavailableError(w, r, cause); }, 503, "warn",
       "service unavailable", R"({"error":"service unavailable, retry after 1"})", "Retry-After",
       "1"},
      {"not ready", [&](auto& a, auto& w, auto& r) { a.notReadyError(w, r, "database", cause); },
       503, "warn", "not ready", R"({"error":"database is not ready"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, so that the line count below covers a single reply.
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
    // Checked for every case, not just the one that names the header: the plain 401 must come
    // without a challenge, and only the basic one may ask for credentials.
    EXPECT_EQ(w.header("WWW-Authenticate").empty(), c.extraHeader != "WWW-Authenticate");

    // Stops the test here when there is no line, since lines[0] is read next.
    ASSERT_EQ(logged.lines.size(), 1u);
    const auto line = boost::json::parse(logged.lines[0]).as_object();
    EXPECT_EQ(line.at("level").as_string(), c.level);
    EXPECT_EQ(line.at("msg").as_string(), c.msg);
    EXPECT_EQ(line.at("method").as_string(), "PATCH");
    EXPECT_EQ(line.at("path").as_string(), "/v1/posts/7");
    // rateLimitExceededError is given a retry text and no error, so its line has no such field.
    if (c.name == "rate limit") {
      EXPECT_FALSE(line.contains("error"));
    } else {
      EXPECT_EQ(line.at("error").as_string(), "the <cause>");
    }
    // Fields come in the order method, path, error.
    EXPECT_LT(logged.lines[0].find("\"method\""), logged.lines[0].find("\"path\""));
  }
}

// While the database cannot be reached, the 500 and the 401 fold their lines, each on its own,
// into about one a second with a count; other errors, and the other replies, keep a line each.
TEST(ErrorReplies, UnreachableDatabaseLinesAreFoldedPerReply) {
  // The sentinel sits inside a wrap, so folding has to recognise it beneath the added context.
  const util::Error unreachable = util::Error::wrap("acquire", db::ErrDatabaseUnreachable());
  const util::Error other = util::Error::New("connection reset");
  using Reply = void (api::*)(http::Response&, const http::Request&, const util::Error&) const;
  struct Case {
    std::string name;
    Reply reply;
    // Points at one of the two errors above, which outlive the table.
    const util::Error* err;
    bool folded;
  };
  const std::vector<Case> cases = {
      {"internal, unreachable", &api::internalServerError, &unreachable, true},
      {"unauthorized, unreachable", &api::unauthorizedError, &unreachable, true},
      {"internal, other error", &api::internalServerError, &other, false},
      {"not found, unreachable", &api::notFoundError, &unreachable, false},
      {"forbidden, unreachable", &api::forbiddenError, &unreachable, false},
  };
  constexpr std::size_t kRepeats = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedApi logged;
    const auto request = makeRequest();
    for (std::size_t i = 0; i < kRepeats; ++i) {
      http::Response w;
      (logged.app.*c.reply)(w, request, *c.err);
    }
    if (!c.folded) {
      // One line per call, and no count field, which belongs to folded lines only.
      ASSERT_EQ(logged.lines.size(), kRepeats);
      EXPECT_FALSE(boost::json::parse(logged.lines[0]).as_object().contains("count"));
      continue;
    }
    // Twenty calls take far less than the twenty seconds that would give each a line.
    ASSERT_GE(logged.lines.size(), 1u);
    // At least one of the twenty calls must have written no line of its own.
    EXPECT_LT(logged.lines.size(), kRepeats);
    // Sums the calls that the written lines account for.
    std::uint64_t counted = 0;
    for (const auto& text : logged.lines) {
      const auto line = boost::json::parse(text).as_object();
      EXPECT_EQ(line.at("error").as_string(), unreachable.text());
      counted += line.at("count").to_number<std::uint64_t>();
    }
    // The first failure is logged at once with a count of 1, not held back until more have
    // gathered.
    EXPECT_EQ(boost::json::parse(logged.lines[0]).as_object().at("count").as_int64(), 1);
    // An upper bound, not an equality: calls folded after the last written line are in no count
    // yet. With a single line the sum is 1 and the other nineteen calls are still unreported. A
    // sum above twenty would mean that a call was counted twice.
    EXPECT_LE(counted, kRepeats);
  }
}

// The path of an error line hides a token route's secret and is cut to the echo bound.
TEST(ErrorReplies, TheLoggedPathHidesSecretsAndIsCut) {
  struct Case {
    std::string target;
    std::string path;
  };
  const std::string longSegment(400, 'a');
  // The second target has 4 + 400 = 404 characters. Its first 4 + 252 = 256 are kept and the three
  // dots come on top, so the logged path is 259 long.
  const std::vector<Case> cases = {
      {"/v1/users/activate/abc123?x=1", "/v1/users/activate/[REDACTED]"},
      {"/v1/" + longSegment, "/v1/" + longSegment.substr(0, 252) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LoggedApi logged;
    http::Request request;
    request.message.method_string("GET");
    request.message.target(c.target);
    http::Response w;
    logged.app.notFoundError(w, request, util::Error::New("gone"));
    ASSERT_EQ(logged.lines.size(), 1u);
    EXPECT_EQ(boost::json::parse(logged.lines[0]).as_object().at("path").as_string(), c.path);
  }
}

TEST(StoreErrorReplies, AMissingRecordGetsTheRoutesReplyAndAnythingElseIs500) {
  struct Case {
    std::string name;
    // Also the source of the expected log text, which is compared with err.text() whatever the
    // reply says.
    util::Error err;
    api::ErrorReply onNotFound;  // null: the default
    unsigned status;
    std::string body;
  };
  const std::string internal = R"({"error":"internal server error"})";
  // The route's reply replaces the 404 only for a missing record: a duplicate e-mail stays a 500
  // although badRequestError is passed. As a bad request the body shows the record error's text,
  // because that reply repeats its cause.
  const std::vector<Case> cases = {
      {"not found", store::ErrNotFound(), nullptr, 404, R"({"error":"resource not found"})"},
      {"not found, wrapped", util::Error::wrap("posts", store::ErrNotFound()), nullptr, 404,
       R"({"error":"resource not found"})"},
      {"not found as a conflict", store::ErrNotFound(), &api::conflictError, 409,
       R"({"error":"resource conflict"})"},
      {"not found as unauthorized", store::ErrNotFound(), &api::unauthorizedError, 401,
       R"({"error":"unauthorized"})"},
      {"not found as a bad request", store::ErrNotFound(), &api::badRequestError, 400,
       R"({"error":"resource not found"})"},
      // Storage errors are told apart by identity, never by their text.
      {"same text, other error", util::Error::New("resource not found"), &api::conflictError, 500,
       internal},
      {"duplicate e-mail", store::ErrDuplicateEmail(), &api::badRequestError, 500, internal},
      {"database failure", util::Error::New("connection reset"), nullptr, 500, internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedApi logged;
    const auto request = makeRequest();
    http::Response w;
    // Null is not passed on. The argument is left out, so that these cases run the default itself.
    if (c.onNotFound)
      logged.app.answerStoreError(w, request, c.err, c.onNotFound);
    else
      logged.app.answerStoreError(w, request, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.message().body(), c.body + "\n");
    ASSERT_EQ(logged.lines.size(), 1u);
    EXPECT_EQ(boost::json::parse(logged.lines[0]).as_object().at("error").as_string(),
              c.err.text());
  }
}

// makeRequest sets no caller. requireCaller then returns null and has already written the 401 and
// its log line, so a route that gets null has nothing left to answer.
TEST(StoreErrorReplies, ARouteWithoutACallerIsRefused) {
  LoggedApi logged;
  const auto request = makeRequest();
  http::Response w;
  EXPECT_EQ(logged.app.requireCaller(w, request), nullptr);
  EXPECT_EQ(w.status(), 401u);
  EXPECT_EQ(w.message().body(), "{\"error\":\"unauthorized\"}\n");
  ASSERT_EQ(logged.lines.size(), 1u);
  // The reason goes to the log only; the client sees the plain unauthorized text.
  EXPECT_EQ(boost::json::parse(logged.lines[0]).as_object().at("error").as_string(),
            "user not found");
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
