// Client text that a reply or a log line repeats (an unknown key, a path parameter, the path, the
// Host and X-Request-Id headers) is cut to its first 256 bytes and "...": a request that carries
// a megabyte of it gets a short reply and adds a short line to each log.

#include "integration/content_fixture.hpp"

namespace quorvia::testing::content {
namespace {

constexpr std::size_t kMostReplyBytes = 4 * 1024;
constexpr std::size_t kMostLogBytes = 16 * 1024;
constexpr std::size_t kHugeBytes = 1000 * 1000;
// A path takes its share of the 1 MiB header limit.
constexpr std::size_t kHugePathBytes = 500 * 1000;
constexpr std::size_t kLongFieldBytes = 60 * 1000;
constexpr std::size_t kEchoBytes = 256;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD, what invalid UTF-8 becomes

struct Echo {
  std::string name;
  std::string request;  // the whole request as sent
  int status;
  std::string error;  // the reply's error text; empty for a reply without one
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

std::string jsonPost(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::vector<Echo> echoes(const std::string& token) {
  const std::string huge(kHugeBytes, 'k');
  return {
      {"a key of 1 MB of 0xFF bytes",
       jsonPost("/v1/authentication/register", "{\"" + std::string(kHugeBytes, '\xFF') + "\":1}"),
       400,
       // Whole code points only: 85 replacement characters are 255 bytes.
       "json: unknown field \"" + repeated(kReplacement, kEchoBytes / 3) + "...\""},
      {"a key of 1 MB of letters", jsonPost("/v1/authentication/register", "{\"" + huge + "\":1}"),
       400, "json: unknown field \"" + huge.substr(0, kEchoBytes) + "...\""},
      {"a post id of 500 kB",
       "GET /v1/posts/" + std::string(kHugePathBytes, 'x') +
           " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token + "\r\n\r\n",
       400, "parsing \"" + std::string(kEchoBytes, 'x') + "...\": invalid syntax"},
      {"an unknown path of 500 kB",
       "GET /v1/" + std::string(kHugePathBytes, 'p') + " HTTP/1.1\r\nHost: test\r\n\r\n", 404, ""},
      {"a Host and a request id of 60 kB each",
       "GET /v1/health HTTP/1.1\r\nHost: " + std::string(kLongFieldBytes, 'h') +
           "\r\nX-Request-Id: " + std::string(kLongFieldBytes, 'i') + "\r\n\r\n",
       200, ""},
  };
}

// Waits until both logs have stopped growing for a moment (their writer threads have caught up
// with the reply just read); gives back their sizes.
std::pair<std::size_t, std::size_t> settledLogSizes(ServerProcess& server) {
  std::pair<std::size_t, std::size_t> last{server.stdoutText().size(), server.stderrText().size()};
  const auto giveUp = std::chrono::steady_clock::now() + kLogTimeout;
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < 300ms &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(20ms);
    const std::pair<std::size_t, std::size_t> now{server.stdoutText().size(),
                                                  server.stderrText().size()};
    if (now != last) {
      last = now;
      quietSince = std::chrono::steady_clock::now();
    }
  }
  return last;
}

TEST(EchoBound, HugeClientTextGetsAShortReplyAndShortLogLines) {
  ContentServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  const std::string token = accessToken(insertUser(server.db(), "echo"));

  for (const Echo& echo : echoes(token)) {
    SCOPED_TRACE(echo.name);
    const auto [stdoutBefore, stderrBefore] = settledLogSizes(server.process());
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(server.port())) << conn.lastError();
    ASSERT_TRUE(conn.send(echo.request)) << conn.lastError();
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->status, echo.status);
    EXPECT_LT(reply->body.size(), kMostReplyBytes);
    if (!echo.error.empty()) {
      EXPECT_EQ(errorOf(*reply), echo.error) << reply->body.substr(0, 1000);
    }

    const auto [stdoutAfter, stderrAfter] = settledLogSizes(server.process());
    EXPECT_GT(stdoutAfter, stdoutBefore) << "no access line";
    EXPECT_LT(stdoutAfter - stdoutBefore, kMostLogBytes) << "access log";
    EXPECT_LT(stderrAfter - stderrBefore, kMostLogBytes) << "structured log";
  }
  EXPECT_TRUE(server.process().running()) << server.process().describeExit();
}

}  // namespace
}  // namespace quorvia::testing::content
