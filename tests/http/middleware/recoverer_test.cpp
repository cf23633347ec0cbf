// Fault recovery through a real server: a crashing handler gets an empty 500, the fault is
// reported with its stack, and the server and the connection go on serving.

#include "http/middleware/recoverer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/middleware/access_log.hpp"
#include "http/server.hpp"
#include "support/handler_call.hpp"
#include "support/http_client.hpp"

namespace quorvia::http::middleware {
namespace {

using namespace std::chrono_literals;

// Throws on chosen paths so that the tests can watch Recoverer turn faults into replies and
// reports. The fixture runs a real server on its own thread, with the access log around Recoverer
// around this handler, and both callbacks append to shared lists that the test reads under the
// same mutex. The last test calls the layer directly, without a server. Throwing an int covers
// faults that are not derived from std::exception.
boost::asio::awaitable<void> crashingHandler(Request& r, Response& w) {
  if (r.path() == "/crash")
    throw std::runtime_error("boom");
  if (r.path() == "/crash-after-writing") {
    // The response already holds a header and a body when the fault comes; the test expects an
    // empty 500, so the half-written body must be discarded.
    w.setHeader("Content-Type", "text/plain");
    w.write("half a reply");
    throw std::logic_error("late");
  }
  if (r.path() == "/crash-with-int")
    throw 42;
  w.write("fine");
  co_return;
}

// Reports and access log lines, collected from the server's threads.
struct Collected {
  // Guards both lists: the callbacks append while the server runs, and the test takes the lock
  // before reading.
  std::mutex mutex;
  std::vector<std::string> reports;
  std::vector<std::string> lines;
};

class RecoveringServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log has to be outermost to record the 500 that Recoverer sets. The other way round, the
    // exception would pass the log before there was any status.
    const Handler chain =
        AccessLog({.output =
                       [this](std::string_view line) {
                         std::lock_guard lock(collected.mutex);
                         collected.lines.emplace_back(line);
                       },
                   .colour = Colour::none})(Recoverer([this](std::string_view report) {
          std::lock_guard lock(collected.mutex);
          collected.reports.emplace_back(report);
        })(crashingHandler));
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; the tests ask
    // port() for the actual one.
    server = std::make_unique<Server>(ServerOptions{.addr = "127.0.0.1:0", .threads = 1}, chain);
    serving = std::thread([this] { listenError = server->listenAndServe(); });
    while (server->port() == 0 && !listenError)
      std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(listenError) << listenError.text();
  }
  void TearDown() override {
    // Shutdown must come before the join, because listenAndServe() occupies that thread until the
    // server stops. An error, such as one for passing the five seconds, fails the test.
    EXPECT_FALSE(server->shutdown(util::Clock::now() + 5s));
    serving.join();
  }

  // Declared before the server, so it is destroyed after it: the chain's callbacks hold a pointer
  // to this fixture and write here.
  Collected collected;
  std::unique_ptr<Server> server;
  std::thread serving;
  util::Error listenError;
};

TEST_F(RecoveringServer, CrashGetsAnEmpty500AndTheConnectionServesTheNextRequest) {
  // One connection carries all six requests, so a server that closed it after a crash would fail
  // at the following "/ok".
  testing::HttpConnection conn;
  ASSERT_TRUE(conn.connect(server->port()));
  for (const std::string path : {"/crash", "/crash-after-writing", "/crash-with-int"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(conn.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto crashed = conn.readResponse();
    ASSERT_TRUE(crashed) << conn.lastError();
    EXPECT_EQ(crashed->status, 500);
    EXPECT_EQ(crashed->body, "");
    ASSERT_TRUE(conn.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto next = conn.readResponse();
    ASSERT_TRUE(next) << conn.lastError();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "fine");
  }

  std::lock_guard lock(collected.mutex);
  ASSERT_EQ(collected.reports.size(), 3u);
  // A report starts with the exception's type and its what() text. An int has no such text, so its
  // line ends after the type.
  EXPECT_TRUE(collected.reports[0].starts_with("panic: std::runtime_error: boom\n"))
      << collected.reports[0];
  // The frames' names need the program's exported symbols, which only the server binary has.
  EXPECT_NE(collected.reports[0].find("\n 0# "), std::string::npos) << "the call stack follows:\n"
                                                                    << collected.reports[0];
  EXPECT_TRUE(collected.reports[1].starts_with("panic: std::logic_error: late\n"));
  EXPECT_TRUE(collected.reports[2].starts_with("panic: int\n")) << collected.reports[2];

  ASSERT_EQ(collected.lines.size(), 6u);
  EXPECT_NE(collected.lines[0].find("\"GET http://t/crash HTTP/1.1\" from 127.0.0.1:"),
            std::string::npos)
      << collected.lines[0];
  EXPECT_NE(collected.lines[0].find(" - 500 0B in "), std::string::npos) << collected.lines[0];
  EXPECT_NE(collected.lines[1].find(" - 200 4B in "), std::string::npos) << collected.lines[1];
}

// The same path gets a 500 through the server; the Connection header makes the difference here.
// The handler throws before writing anything, so a written header could come from Recoverer alone.
// The fault is still reported.
TEST(Recoverer, LeavesTheStatusOfAnUpgradeRequestAlone) {
  std::string report;
  const Handler layer = Recoverer([&](std::string_view text) { report = text; })(crashingHandler);
  auto r = testing::makeRequest("GET", "/crash", {{"Connection", "Upgrade"}});
  const Response w = testing::callHandler(layer, r);
  EXPECT_FALSE(w.headerWritten());
  EXPECT_TRUE(report.starts_with("panic: std::runtime_error: boom")) << report;
}

}  // namespace
}  // namespace quorvia::http::middleware
