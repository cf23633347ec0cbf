// A request body longer than readJSON may read, through a real connection: the first value is
// cut off, the reply is 400 "http: request body too large", and the connection is closed.

#include <gtest/gtest.h>

#include <thread>

#include "api/api.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace quorvia::api {
namespace {

using namespace std::chrono_literals;

// The payload readJSON fills from the body. The request key "text" lands in the member text
// through the entry in fields().
struct NotePayload {
  std::string text;
  static constexpr std::string_view recordName = "NotePayload";
  static constexpr auto fields() {
    return std::tuple{util::field("Text", "text", &NotePayload::text)};
  }
};

TEST(BodyLimit, LongBodyGetsItsBadRequestAndTheConnectionCloses) {
  api app;
  log::LoggerOptions quiet;
  // The sink drops each log line, so the expected 400 leaves nothing in the test output.
  quiet.sink = [](std::string_view) {};
  app.logger = log::Logger(std::move(quiet));
  http::ServerOptions options;
  // Port 0 lets the system choose a free port, so the real number has to be read from
  // server.port() later.
  options.addr = "127.0.0.1:0";
  options.threads = 1;
  options.bodyLimit = kMaxBodyBytes;
  http::Server server(options,
                      [&app](http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
                        NotePayload payload;
                        if (auto err = readJSON(w, r, payload)) {
                          app.badRequestError(w, r, err);
                          co_return;
                        }
                        // Only the length goes back, so "short" gives {"data":5} and the reply
                        // stays small.
                        app.jsonResponse(w, 200, payload.text.size());
                      });
  std::thread serving([&] { server.listenAndServe(); });
  // The port reads 0 until the server thread has bound its socket. Connecting before that would
  // have no port to aim at.
  while (server.port() == 0)
    std::this_thread::sleep_for(1ms);

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
    bool closes;
  };
  const std::string longText(2 << 20, 'x');
  // The second row holds a complete value followed by 2 MiB of spaces: the value is read and
  // answered with 200, yet the connection still closes because the body as a whole is over the
  // limit.
  const std::vector<Case> cases = {
      {"2 MiB value", R"({"text":")" + longText + R"("})", 400,
       R"({"error":"http: request body too large"})", true},
      {"value ends within the limit", R"({"text":"short"})" + std::string(2 << 20, ' '), 200,
       R"({"data":5})", true},
      {"small body", R"({"text":"short"})", 200, R"({"data":5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpConnection conn;
    ASSERT_TRUE(conn.connect(server.port()));
    conn.send("POST /notes HTTP/1.1\r\nHost: t\r\nContent-Length: " +
              std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.reply + "\n");
    // An expected close may take up to 5 s, while a connection that should stay open is watched
    // for just 200 ms.
    EXPECT_EQ(conn.closedByPeer(c.closes ? 5s : 200ms), c.closes);
  }
  // listenAndServe blocks its thread, so the shutdown has to come before the join.
  server.shutdown(util::Clock::now() + 5s);
  serving.join();
}

}  // namespace
}  // namespace quorvia::api
