// Checks the test support library itself against the test servers and local child processes,
// so a fault in a helper shows up here and not as a puzzling failure of a server test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

// Puts the test helpers through cases whose outcome is known beforehand, using throwaway
// databases, loopback sockets, small system programs as children and canned HTTP replies. For the
// HTTP tests, CannedServer takes one connection on its own thread, records the request and sends
// fixed bytes, so both directions can be compared exactly. Asking it for the request joins that
// thread, so a client that was kept open has to close first. Failures that a helper raises itself
// are caught with gtest's EXPECT_FATAL_FAILURE.
TEST(SupportSmoke, TestServersFileIsComplete) {
  const TestServers& servers = testServers();
  EXPECT_GT(servers.pgPort, 0);
  EXPECT_NE(servers.pgUrl.find(std::to_string(servers.pgPort)), std::string::npos);
  EXPECT_FALSE(servers.pgTemplate.empty());
  EXPECT_FALSE(servers.pgCtl.empty());
  EXPECT_FALSE(servers.redisAddr.empty());
}

TEST(SupportSmoke, DatabasesAreFreshCopiesOfTheTemplateAndDroppedAfterUse) {
  TestDatabase db;
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(db.name().starts_with("qt_"));
  EXPECT_NE(db.url().find("/" + db.name() + "?sslmode=disable"), std::string::npos);
  EXPECT_EQ(db.queryValue("SELECT current_database()"), db.name());

  // The template may lack the schema. If the roles table is there, it must have rows; otherwise a
  // plain query is enough.
  if (db.queryValue("SELECT to_regclass('public.roles') IS NOT NULL") == "t")
    EXPECT_NE(db.queryValue("SELECT count(*) FROM roles"), "0");
  else
    EXPECT_EQ(db.queryValue("SELECT 1"), "1");

  // Copied out because the inner database object is gone when its name is looked up again.
  std::string otherName;
  {
    TestDatabase other;
    ASSERT_TRUE(other.ok());
    otherName = other.name();
    EXPECT_NE(otherName, db.name());
    ASSERT_TRUE(other.exec("CREATE TABLE smoke_only_here (x int)"));
    // Parameters are passed as text even for an int column. PostgreSQL sorts NULL last in
    // ascending order, so the row with 7 comes first and the NULL arrives as nullopt.
    ASSERT_TRUE(other.exec("INSERT INTO smoke_only_here VALUES ($1), (NULL)", {"7"}));
    const std::vector<Row> rows = other.query("SELECT x FROM smoke_only_here ORDER BY x");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "7");
    EXPECT_EQ(rows[1][0], std::nullopt);
  }
  // to_regclass gives NULL for an unknown table instead of an error, so nullopt here means that
  // the table was not created in this database.
  EXPECT_EQ(db.queryValue("SELECT to_regclass('public.smoke_only_here')"), std::nullopt);
  EXPECT_EQ(db.queryValue("SELECT count(*) FROM pg_database WHERE datname = $1", {otherName}), "0");
}

TEST(SupportSmoke, FreeTcpPortCanBeBound) {
  const int port = freeTcpPort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(canConnect(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  // Nothing calls accept here. The kernel completes the handshake for a listening socket, and that
  // is enough to connect.
  EXPECT_TRUE(canConnect(port));
  ::close(fd);
}

TEST(SupportSmoke, ChildGetsOnlyTheGivenEnvironmentAndItsOutputIsCaptured) {
  ::setenv("QUORVIA_SMOKE_INHERITED", "leak", 1);
  // The child is env itself, so its output is exactly the environment it was given.
  ServerProcess env({{"ONLY_THIS", "1"}}, "/usr/bin/env");
  ASSERT_TRUE(env.started());
  EXPECT_EQ(env.waitExit(5s), 0);
  const std::string out = env.stdoutText();
  EXPECT_NE(out.find("ONLY_THIS=1\n"), std::string::npos) << out;
  // PATH was not in the given list, so the helper supplies it. The variable set in this process
  // must not get through.
  EXPECT_NE(out.find("PATH="), std::string::npos) << out;
  EXPECT_EQ(out.find("QUORVIA_SMOKE_INHERITED"), std::string::npos) << out;
  ::unsetenv("QUORVIA_SMOKE_INHERITED");

  ServerProcess ls({}, "/bin/ls", {"/quorvia-no-such-path"});
  EXPECT_TRUE(ls.waitForStderr("quorvia-no-such-path", 5s)) << ls.stderrText();
  EXPECT_FALSE(ls.waitForStderr("never written", 5s));  // ends early: the child has exited
  // GNU ls exits with 2 when it cannot access a path named on its command line.
  EXPECT_EQ(ls.waitExit(5s), 2);
  EXPECT_FALSE(ls.killedBySignal());
  EXPECT_EQ(ls.stdoutText(), "");
}

TEST(SupportSmoke, ExitStatusAndSignalsAreTold) {
  struct Case {
    std::string binary;
    std::vector<std::string> args;
    int signal;  // 0: none sent
    int expected;
    bool bySignal;
  };
  // Death by signal is told as 128 plus the signal number, as shells do: SIGTERM is 15 and gives
  // 143, SIGKILL is 9 and gives 137. As a program could also exit with such a number,
  // killedBySignal is checked beside it.
  const std::vector<Case> cases = {
      {"/bin/echo", {"hello"}, 0, 0, false},
      {"/bin/false", {}, 0, 1, false},
      {"/bin/sleep", {"30"}, SIGTERM, 128 + SIGTERM, true},
      {"/bin/sleep", {"30"}, SIGKILL, 128 + SIGKILL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary + " signal " + std::to_string(c.signal));
    ServerProcess child({}, c.binary, c.args);
    ASSERT_TRUE(child.started());
    EXPECT_GT(child.pid(), 0);
    if (c.signal != 0) {
      // A wait that runs out gives nullopt and leaves the child alone, so it can still be
      // signalled afterwards.
      EXPECT_EQ(child.waitExit(50ms), std::nullopt);
      EXPECT_TRUE(child.running());
      EXPECT_TRUE(child.sendSignal(c.signal));
    }
    EXPECT_EQ(child.waitExit(5s), c.expected) << child.describeExit();
    EXPECT_EQ(child.killedBySignal(), c.bySignal);
    EXPECT_FALSE(child.sendSignal(SIGTERM));  // reaped: its id may belong to another process
  }
}

TEST(SupportSmoke, StartFailureIsATestFailure) {
  // The macro runs its statement where the test's local variables cannot be used, hence the
  // literals.
  EXPECT_FATAL_FAILURE(ServerProcess({}, "/quorvia-no-such-binary"), "cannot start");
}

TEST(SupportSmoke, WaitForPortSeesAListenerAndGivesUpWhenTheChildEnds) {
  const int port = freeTcpPort();
  ServerProcess sleeper({}, "/bin/sleep", {"30"});
  EXPECT_FALSE(sleeper.waitForPort(port, 50ms));

  // The test listens itself while the child only sleeps: waitForPort looks for a listener on the
  // port, not for who owns it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(sleeper.waitForPort(port, 5s));
  ::close(fd);

  ServerProcess quick({}, "/bin/true");
  EXPECT_FALSE(quick.waitForPort(port, 10s));
  // No time is allowed for waiting, so the exit must already be known after waitForPort has given
  // up.
  EXPECT_EQ(quick.waitExit(0ms), 0);
}

// Accepts one connection, reads one request (header and Content-Length body), writes reply
// and then closes or waits for the client to close.
class CannedServer {
 public:
  // With close, the end of the connection can mark the end of the body. With keepOpen it cannot,
  // so the client has to find the end from the response itself.
  enum class After { close, keepOpen };

  // The port is left at 0 so that the kernel picks a free one, which getsockname then reads back.
  // The thread starts last because it uses listener_, and clients can connect before it reaches
  // accept since the socket already listens.
  CannedServer(std::string reply, After after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), after] { serve(reply, after); });
  }
  // Destroying a thread that is still joinable would end the program. The accept has no timeout,
  // so a client must have connected before this can return.
  ~CannedServer() { join(); }

  int port() const { return port_; }
  // The request as received; waits for the server's end.
  const std::string& received() {
    // Joining first means that the thread has finished writing received_, so no lock is needed.
    join();
    return received_;
  }

 private:
  void serve(const std::string& reply, After after) {
    const int conn = ::accept(listener_, nullptr, nullptr);
    char buf[65536];
    // Stays npos until the blank line after the header arrives; from then on it is the total size
    // of the request.
    std::size_t want = std::string::npos;
    while (want == std::string::npos || received_.size() < want) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      received_.append(buf, static_cast<std::size_t>(n));
      const auto headEnd = received_.find("\r\n\r\n");
      if (want == std::string::npos && headEnd != std::string::npos) {
        const auto cl = received_.find("Content-Length: ");
        // For the 2 MiB PUT below, the header ends at 39, so want is 39 + 4 + 2097152 = 2097195.
        // Without the header field cl is npos, which is not below headEnd, and the body counts as
        // 0. The same text inside a body is ignored for that reason.
        want = headEnd + 4 + (cl < headEnd ? std::stoul(received_.substr(cl + 16)) : 0);
      }
    }
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (after == After::keepOpen)
      while (::recv(conn, buf, sizeof buf, 0) > 0) {
      }
    ::close(conn);
  }
  // Can run twice, from received() and again from the destructor: the second time the thread is no
  // longer joinable and listener_ is -1. The join comes before the close because the thread
  // accepts on that socket.
  void join() {
    if (thread_.joinable())
      thread_.join();
    if (listener_ >= 0)
      ::close(listener_);
    listener_ = -1;
  }

  int listener_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

TEST(SupportSmoke, RequestSendsHostAndContentLengthAndReadsTheResponse) {
  // Header names differ in case and one is repeated, to test the lookups below.
  CannedServer server(
      "HTTP/1.1 201 Created\r\nset-cookie: a=1\r\nContent-Type: application/json\r\n"
      "Set-Cookie: b=2\r\nContent-Length: 3\r\n\r\n{}\n",
      CannedServer::After::keepOpen);
  const HttpResponse response =
      request(server.port(), "POST", "/v1/posts", "hello", {{"X-Test", "yes"}});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.body, "{}\n");
  EXPECT_EQ(response.header("content-type"), "application/json");
  // Names match in any case; header gives the first value and headers gives all of them in order
  // of arrival.
  EXPECT_EQ(response.header("SET-COOKIE"), "a=1");
  EXPECT_EQ(response.headers("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(response.header("Missing"), std::nullopt);
  EXPECT_EQ(response.headerList.size(), 4u);
  // The bytes are compared whole, so this also fixes the order: Host, the caller's headers, then
  // Content-Length.
  EXPECT_EQ(server.received(),
            "POST /v1/posts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nX-Test: yes\r\nContent-Length: 5\r\n\r\nhello");
}

TEST(SupportSmoke, ResponseBodiesAreFramedByEveryMeans) {
  struct Case {
    std::string name;
    std::string reply;
    CannedServer::After after;
    std::string method;
    std::optional<std::string> body;  // nullopt: no response expected
  };
  // In the chunked reply the sizes 4 and 5 yield Wiki and pedia, while the extension after the
  // semicolon and the trailer leave no trace in the body. Replies that break off early must give
  // no response at all, not a shortened body.
  const std::vector<Case> cases = {
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n"
       "0\r\nTrailer: t\r\n\r\n",
       CannedServer::After::keepOpen, "GET", "Wikipedia"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", CannedServer::After::close, "GET",
       "all of it"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", CannedServer::After::keepOpen, "GET", ""},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", CannedServer::After::keepOpen,
       "HEAD", ""},
      {"closed inside body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       CannedServer::After::close, "GET", std::nullopt},
      {"closed inside chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       CannedServer::After::close, "GET", std::nullopt},
      {"bad status line", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
       CannedServer::After::close, "GET", std::nullopt},
      {"silent server", "", CannedServer::After::keepOpen, "GET", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.reply, c.after);
    // Declared after the server, so it is destroyed first; a server that keeps the connection open
    // waits in its destructor for the client's end.
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send(c.method + " / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The method is passed again because a HEAD response can announce 10 bytes and send none. The
    // 500 ms bound the wait when the connection stays open without a full response.
    const std::optional<HttpResponse> response = conn.readResponse(500ms, c.method);
    ASSERT_EQ(response.has_value(), c.body.has_value()) << conn.lastError();
    if (response)
      EXPECT_EQ(response->body, *c.body);
    else
      EXPECT_FALSE(conn.lastError().empty());
  }
}

TEST(SupportSmoke, PipelinedResponsesAndPeerCloseOnOneConnection) {
  // Both responses go out in one send, so bytes read past the first one must be kept for the
  // second readResponse.
  CannedServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"
      "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nB",
      CannedServer::After::close);
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(server.port()));
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto first = conn.readResponse();
  const auto second = conn.readResponse();
  ASSERT_TRUE(first && second) << conn.lastError();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "A");
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, "B");
  EXPECT_TRUE(conn.closedByPeer(5s));
}

TEST(SupportSmoke, LargeBodiesAreSentWholeAndAnOpenConnectionIsNotClosed) {
  // At 2 MiB the body is far larger than the server's 64 KiB buffer and arrives in many pieces, so
  // a send that stopped after a partial write would show.
  const std::string body(2 * 1024 * 1024, 'x');
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                      CannedServer::After::keepOpen);
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(server.port()));
  ASSERT_TRUE(conn.send("PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body))
      << conn.lastError();
  const auto response = conn.readResponse();
  ASSERT_TRUE(response) << conn.lastError();
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE(conn.closedByPeer(100ms));
  // Must come before received(), which joins a thread that is still waiting for the client to
  // close.
  conn.close();
  EXPECT_TRUE(server.received().ends_with("\r\n\r\n" + body));
}

TEST(SupportSmoke, ConnectingToAClosedPortFailsWithoutATestFailure) {
  HttpConnection conn;
  EXPECT_FALSE(conn.connect(freeTcpPort()));
  EXPECT_FALSE(conn.lastError().empty());
  // Unlike connect, which returns false and sets lastError, request turns the same condition into
  // a fatal test failure.
  EXPECT_FATAL_FAILURE(request(freeTcpPort(), "GET", "/"), "cannot connect");
}

TEST(SupportSmoke, JsonLinesKeepsOnlyObjectLines) {
  const std::string text =
      "{\"level\":\"info\",\"msg\":\"server has started\"}\n"
      "2024/01/01 10:00:00 plain diagnostic\n"
      "[1,2]\n"
      "\n"
      "{\"level\":\"fatal\",\"msg\":\"x\"}\r\n"
      "{\"level\":\"info\",\"msg\":\"cut";
  const auto lines = jsonLines(text);
  // Two of the six lines remain: plain text, an array, a blank line and a cut object are dropped
  // without an error, and a carriage return at the end of a line does no harm.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("msg").as_string(), "server has started");
  EXPECT_EQ(lines[1].at("level").as_string(), "fatal");
  EXPECT_EQ(parseJson("{\"a\":1}\n").value().at("a").as_int64(), 1);
  EXPECT_EQ(parseJson("{\"a\":"), std::nullopt);
}

}  // namespace
}  // namespace quorvia::testing
