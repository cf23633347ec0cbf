// Hostile variants of one request to the real server: huge, deep, broken or strange bodies,
// headers and paths. Each gets the reply of its documented kind and stores nothing it should
// not, and rounds and rounds of them leave the process up with flat memory.

#include <csignal>
#include <future>

#include "integration/content_fixture.hpp"

namespace quorvia::testing::content {
namespace {

constexpr auto kExitTimeout = 30s;
constexpr int kWarmUpRounds = 3;
constexpr int kRounds = 10 * kWarmUpRounds;
// Growth of the resident set over kRounds that still counts as flat: well above the allocator's
// and the sanitizers' own caches, well below what the bodies of these rounds add up to.
constexpr long kFlatMemoryKiB = 20 * 1024;

const std::string kBadRequest = "400 Bad Request";
const std::string kHeaderTooLarge = "431 Request Header Fields Too Large";
const std::string kNotFoundPage = "404 page not found\n";
// U+FFFD, what invalid UTF-8 becomes.
const std::string kReplacement = "\xEF\xBF\xBD";

std::string errorBody(std::string_view text) {
  std::string body = "{\"error\":\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      body += '\\';
    body += c;
  }
  return body + "\"}\n";
}

struct BadInput {
  std::string name;
  std::string request;  // the whole request as sent
  int status;
  std::string body;  // the whole reply body; for a created post, its title instead
  bool closes;       // the server answers and closes, rather than keeping the connection
};

std::string postRequest(const std::string& token, std::string_view body,
                        std::string_view extraHeaders = {}, std::string_view target = "/v1/posts") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
         token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

std::string getRequest(const std::string& token, std::string_view target,
                       std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

std::vector<BadInput> badInputs(const std::string& token) {
  const std::string content = R"(,"content":"Some content"})";
  // A post request has four fields of its own (Host, Content-Type, Authorization,
  // Content-Length); the server takes 100 in all.
  constexpr int kFieldLimit = 100;
  std::string fieldsToTheLimit;
  for (int i = 0; i < kFieldLimit - 4; ++i)
    fieldsToTheLimit += "X-Field-" + std::to_string(i) + ": value\r\n";
  const std::string oneFieldTooMany = fieldsToTheLimit + "X-Field-Last: value\r\n";
  // Just under 1 MiB of empty fields, and the body that they announce never sent.
  std::string emptyFields = "POST /v1/posts HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n";
  for (int i = 0; i < 240000; ++i)
    emptyFields += "a:\r\n";
  emptyFields += "\r\n";
  std::string hugeHeaders;
  for (int i = 0; i < 1100; ++i)
    hugeHeaders += "X-Field-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  std::string nestedObjects;
  for (int i = 0; i < 100000; ++i)
    nestedObjects += R"({"a":)";
  nestedObjects += "1" + std::string(100000, '}');

  return {
      {"a body of 2 MiB", postRequest(token, R"({"title":")" + std::string(2 << 20, 'a') + "\"}"),
       400, errorBody("http: request body too large"), true},
      {"100,000 nested arrays",
       postRequest(token,
                   R"({"title":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       400, errorBody("invalid character '[' exceeded max depth"), false},
      {"100,000 nested objects", postRequest(token, R"({"title":)" + nestedObjects + content), 400,
       errorBody("invalid character '{' exceeded max depth"), false},
      {"invalid UTF-8 in the texts",
       postRequest(token, "{\"title\":\"caf\xC3 \xFF!\",\"content\":\"\xED\xA0\x80\"}"), 201,
       "caf" + kReplacement + " " + kReplacement + "!", false},
      {"a NUL byte in a text", postRequest(token, std::string("{\"title\":\"a\0b\"", 14) + content),
       400, errorBody("invalid character '\\x00' in string literal"), false},
      // PostgreSQL texts cannot hold NUL: a storage error, answered as such, and nothing stored.
      {"an escaped NUL in a text", postRequest(token, R"({"title":"a\u0000b")" + content), 500,
       errorBody("internal server error"), false},
      {"a NUL byte in a header",
       postRequest(token, R"({"title":"t")" + content, std::string("X-Note: a\0b\r\n", 13)), 400,
       kBadRequest, true},
      {"a NUL byte in the path",
       postRequest(token, R"({"title":"t")" + content, {}, std::string("/v1/po\0sts", 10)), 400,
       kBadRequest, true},
      {"a number of 100,000 digits for a text",
       postRequest(token, R"({"title":1)" + std::string(100000, '0') + content), 400,
       errorBody("json: cannot unmarshal number into field CreatePostPayload.title of type string"),
       false},
      {"a number beyond every float for a text",
       postRequest(token, R"({"title":1e999999999)" + content), 400,
       errorBody("json: cannot unmarshal number into field CreatePostPayload.title of type string"),
       false},
      {"a post id beyond 64 bits", getRequest(token, "/v1/posts/99999999999999999999"), 400,
       errorBody("parsing \"99999999999999999999\": value out of range"), false},
      {"a chunk size beyond 64 bits",
       "POST /v1/posts HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
       "FFFFFFFFFFFFFFFFFFFF\r\n{}\r\n0\r\n\r\n",
       400, kBadRequest, true},
      {"a chunk size that is no number",
       "POST /v1/posts HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n{}\r\n0\r\n\r\n",
       400, kBadRequest, true},
      {"a Content-Length beyond 64 bits",
       "POST /v1/posts HTTP/1.1\r\nHost: test\r\nContent-Length: 99999999999999999999999\r\n\r\n{}",
       400, kBadRequest, true},
      {"header fields up to their limit",
       postRequest(token, R"({"title":"Many fields")" + content, fieldsToTheLimit), 201,
       "Many fields", false},
      {"one header field over the limit",
       postRequest(token, R"({"title":"t")" + content, oneFieldTooMany), 431, kHeaderTooLarge,
       true},
      {"240,000 empty header fields", emptyFields, 431, kHeaderTooLarge, true},
      {"header fields beyond 1 MiB", postRequest(token, R"({"title":"t")" + content, hugeHeaders),
       431, kHeaderTooLarge, true},
      {"a non-ASCII path", getRequest(token, "/v1/p\xC3\xB6sts/\xFF"), 404, kNotFoundPage, false},
      // A path with escapes is matched in its escaped form, so the parameter keeps them.
      {"a non-ASCII post id", getRequest(token, "/v1/posts/%C3%A9"), 400,
       errorBody("parsing \"%C3%A9\": invalid syntax"), false},
      {"a non-ASCII activation token", getRequest(token, "/v1/users/activate/\xC3\xA9%FF", "PUT"),
       404, errorBody("resource not found"), false},
  };
}

// Sends one bad input on a connection of its own and checks the reply, and that the connection
// then closes or still serves. Gives back the id of the post it created, or 0.
std::int64_t expectReply(int port, const BadInput& input) {
  SCOPED_TRACE(input.name);
  HttpConnection conn;
  if (!conn.connect(port)) {
    ADD_FAILURE() << conn.lastError();
    return 0;
  }
  // A server that answers before the end of an oversized request and closes may leave the rest
  // of it unsendable; the reply is what counts then.
  const bool sent = conn.send(input.request);
  EXPECT_TRUE(sent || input.closes) << conn.lastError();
  const auto reply = conn.readResponse();
  if (!reply) {
    ADD_FAILURE() << conn.lastError();
    return 0;
  }
  EXPECT_EQ(reply->status, input.status);
  std::int64_t created = 0;
  if (input.status == 201 && reply->status == 201) {
    const boost::json::value data = dataOf(*reply);
    EXPECT_EQ(data.at("title"), boost::json::value(input.body)) << reply->body;
    created = data.at("id").to_number<std::int64_t>();
  } else if (input.status != 201) {
    EXPECT_EQ(reply->body, input.body);
  }
  if (input.closes) {
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer(5s));
  } else {
    EXPECT_TRUE(conn.send("GET /v1/health HTTP/1.1\r\nHost: test\r\n\r\n"));
    const auto next = conn.readResponse();
    EXPECT_TRUE(next && next->status == 200)
        << "the connection does not serve after the reply: " << conn.lastError();
  }
  return created;
}

TEST(BadInput, EachGetsItsDocumentedReplyAndMemoryStaysFlat) {
  // AddressSanitizer keeps freed blocks in quarantines, 256 MiB in all and up to 1 MiB per
  // thread by default, which would look like growth; small ones still catch use after free
  // and let the resident set show what the server keeps.
  ContentServer server(
      Environment{{"ASAN_OPTIONS", "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  const std::int64_t alice = insertUser(server.db(), "alice");
  const std::vector<BadInput> inputs = badInputs(accessToken(alice));
  const pid_t pid = server.process().pid();

  // Every input at once, each on a connection of its own; then the stored posts are checked.
  std::size_t createdPosts = 0;
  const auto round = [&] {
    std::vector<std::future<std::int64_t>> replies;
    for (const BadInput& input : inputs)
      replies.push_back(
          std::async(std::launch::async, [&] { return expectReply(server.port(), input); }));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::int64_t id = replies[i].get();
      if (id == 0)
        continue;
      ++createdPosts;
      EXPECT_EQ(server.db().queryValue(
                    "SELECT title FROM posts WHERE id = $1::bigint AND user_id = $2::bigint",
                    {std::to_string(id), std::to_string(alice)}),
                inputs[i].body);
    }
  };
  for (int i = 0; i < kWarmUpRounds; ++i)
    round();
  ASSERT_FALSE(HasFailure());
  // Only the accepted bodies left a post behind.
  EXPECT_EQ(server.db().queryValue("SELECT count(*) FROM posts"), std::to_string(createdPosts));

  const long before = residentKiB(pid);
  ASSERT_GT(before, 0);
  for (int i = 0; i < kRounds && !HasFailure(); ++i)
    round();
  const long after = residentKiB(pid);
  RecordProperty("rss_kib_after_warm_up", static_cast<int>(before));
  RecordProperty("rss_kib_after_rounds", static_cast<int>(after));
  EXPECT_LT(after - before, kFlatMemoryKiB) << before << " KiB before, " << after << " KiB after";

  ASSERT_TRUE(server.process().running()) << server.process().describeExit();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit();
}

}  // namespace
}  // namespace quorvia::testing::content
