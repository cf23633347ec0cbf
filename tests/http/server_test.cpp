// The HTTP server in-process: limits, timeouts, keep-alive and graceful shutdown.

#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/tcp.hpp"

namespace quorvia::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;

boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Echoes what the handler saw; "/slow?ms=N" first waits N milliseconds.
boost::asio::awaitable<void> echoHandler(Request& r, Response& w) {
  if (r.path() == "/slow") {
    co_await sleepFor(std::chrono::milliseconds(std::stoi(std::string(r.target().substr(9)))));
  }
  w.setHeader("Content-Type", "text/plain");
  w.write(std::string(r.method()) + " " + std::string(r.path()) + " " +
          std::to_string(r.body().size()) + (r.bodyTruncated ? " truncated" : ""));
}

// Requests that the test holds in their handler until it lets them go, so that it acts while
// they are known to be in progress instead of after a delay it hopes is long enough.
// "/held" waits without holding its I/O thread; "/block" holds the thread itself.
class HeldRequests {
 public:
  static constexpr auto kLongestHold = 60s;

  Handler handler() {
    return [this](Request& r, Response& w) -> boost::asio::awaitable<void> {
      // Never for ever: a test that fails before it lets them go must still end.
      const auto giveUp = util::Clock::now() + kLongestHold;
      if (r.path() == "/held") {
        arrive();
        while (!released() && util::Clock::now() < giveUp)
          co_await sleepFor(1ms);
      } else if (r.path() == "/block") {
        arrive();
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, giveUp, [this] { return released_; });
      }
      co_await echoHandler(r, w);
    };
  }
  // Whether count requests have reached the handler within timeout.
  bool waitForArrivals(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_ >= count; });
  }
  // Lets every held request, and every later one, go on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};

// A server on a free loopback port, serving on a thread of the test.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options, Handler handler = echoHandler) {
    options.addr = "127.0.0.1:0";
    if (options.threads == 0)
      options.threads = 2;
    server_ = std::make_unique<Server>(std::move(options), std::move(handler));
    serving_ = std::thread([this] {
      listenError_ = server_->listenAndServe();
      std::lock_guard lock(mutex_);
      served_ = true;
      changed_.notify_all();
    });
    while (server_->port() == 0 && !listenError_)
      std::this_thread::sleep_for(1ms);
  }
  ~RunningServer() {
    if (!stopped_)
      shutdown(util::Clock::now() + 5s);
    if (shuttingDown_.valid())
      shuttingDown_.wait();
  }
  int port() const { return server_->port(); }
  util::Error shutdown(util::Deadline deadline) {
    stopped_ = true;
    auto err = server_->shutdown(deadline);
    serving_.join();
    return err;
  }
  // Starts shutdown on a thread of its own and waits until it has closed the server to new
  // connections (listenAndServe has returned, and every I/O thread has the shutdown's work
  // queued), so the test knows which side of the shutdown its next step falls on. The future
  // gives shutdown's result.
  std::shared_future<util::Error> beginShutdown(util::Deadline deadline) {
    stopped_ = true;
    shuttingDown_ = std::async(std::launch::async, [this, deadline] {
                      auto err = server_->shutdown(deadline);
                      serving_.join();
                      return err;
                    }).share();
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [this] { return served_; }))
        << "the shutdown did not close the server";
    return shuttingDown_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
  util::Error listenError_;
  bool stopped_ = false;
  std::shared_future<util::Error> shuttingDown_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool served_ = false;  // guarded by mutex_: listenAndServe has returned
};

ServerOptions options(std::chrono::milliseconds timeouts, std::size_t bodyLimit = 1 << 20) {
  ServerOptions o;
  o.readTimeout = o.writeTimeout = o.idleTimeout = timeouts;
  o.bodyLimit = bodyLimit;
  return o;
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(HttpServer, KeepsConnectionsAliveAcrossRequests) {
  RunningServer server({});
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(server.port()));
  ASSERT_TRUE(conn.send(get("/a?x=1") + get("/b")));  // pipelined
  const auto first = conn.readResponse();
  const auto second = conn.readResponse();
  ASSERT_TRUE(first && second) << conn.lastError();
  EXPECT_EQ(first->body, "GET /a 0");
  EXPECT_EQ(second->body, "GET /b 0");
  EXPECT_TRUE(first->header("Date"));
}

// One connection serves requests of different shapes one after the other: the request and reply
// that the connection keeps from one to the next start blank each time, and every reply's head
// carries its fields, then Date and Content-Length, whoever set them.
TEST(HttpServer, EachRequestOfAConnectionStartsBlank) {
  static const ContextKey<std::string> kMark("mark");
  const Handler handler = [](Request& r, Response& w) -> boost::asio::awaitable<void> {
    // What the earlier requests of the connection could have left behind.
    std::string seen = "id=" + r.requestId + " params=" + std::to_string(r.pathParams.size()) +
                       " route=" + std::string(r.routePattern) +
                       " mark=" + (r.context.get(kMark) ? *r.context.get(kMark) : "") + " fields=" +
                       std::to_string(std::distance(r.message.begin(), r.message.end())) +
                       " body=" + std::string(r.body());
    r.requestId = "dirty-" + std::string(r.path());
    r.pathParams.emplace_back("id", "7");
    r.routePattern = "/dirty";
    r.context.set(kMark, std::string("left"));
    if (r.path() == "/big") {
      w.setHeader("X-Left", "1");
      w.writeHeader(201);
      w.write(std::string(64 * 1024, 'x'));
    } else if (r.path() == "/empty") {
      w.writeHeader(204);
    } else if (r.path() == "/own") {
      w.setHeader("Date", "yesterday");
      w.setHeader("Content-Length", std::to_string(seen.size()));
      w.write(seen);
    } else {
      w.write(seen);
    }
    co_return;
  };
  RunningServer server({}, handler);
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(server.port()));

  const std::string blank = "id= params=0 route= mark= fields=1 body=";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::vector<std::string> fields;  // names in order
    std::string body;                 // empty: not checked
  };
  const std::vector<Case> cases = {
      {"with a body and a header",
       "POST /big HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nabc",
       201,
       {"X-Left", "Date", "Content-Length"},
       ""},
      {"after a large reply", get("/plain"), 200, {"Date", "Content-Length"}, blank},
      {"no content", get("/empty"), 204, {"Date", "Content-Length"}, ""},
      {"its own date and length", get("/own"), 200, {"Date", "Content-Length"}, blank},
      {"after all of them", get("/plain"), 200, {"Date", "Content-Length"}, blank},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.send(c.request));
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->status, c.status);
    std::vector<std::string> names;
    for (const auto& [name, value] : reply->headerList)
      names.push_back(name);
    EXPECT_EQ(names, c.fields);
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size()));
    EXPECT_NE(reply->header("Date"), "yesterday");
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body);
    }
  }
}

// A body after the reply to HEAD would be read as the start of the next reply.
TEST(HttpServer, AnswersHeadWithTheHeaderAlone) {
  RunningServer server({});
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(server.port()));
  ASSERT_TRUE(conn.send("HEAD /a HTTP/1.1\r\nHost: t\r\n\r\n" + get("/b")));
  const auto head = conn.readResponse(testing::kHttpTimeout, "HEAD");
  ASSERT_TRUE(head) << conn.lastError();
  EXPECT_EQ(head->header("Content-Length"), "9");  // what GET would get: "HEAD /a 0"
  const auto next = conn.readResponse();
  ASSERT_TRUE(next) << conn.lastError();
  EXPECT_EQ(next->body, "GET /b 0");
}

// The last chunk of an empty chunked body, arriving a few bytes at a time, once stopped a
// debug build inside the HTTP parser.
TEST(HttpServer, ReadsAnEmptyChunkedBodyThatArrivesInPieces) {
  RunningServer server({});
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(server.port()));
  ASSERT_TRUE(conn.send("POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  for (const std::string_view piece : {"\r", "\n"}) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(conn.send(piece));
  }
  const auto reply = conn.readResponse();
  ASSERT_TRUE(reply) << conn.lastError();
  EXPECT_EQ(reply->body, "POST /p 0");
}

TEST(HttpServer, CutsLongBodiesAndClosesTheConnectionAfterTheReply) {
  RunningServer server(options(10s, 16));
  struct Case {
    std::string name;
    std::string request;
    std::string body;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"within the limit",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'x'),
       "POST /p 16", false},
      {"over the limit",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'x'),
       "POST /p 16 truncated", true},
      {"chunked over the limit",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" +
           std::string(20, 'y') + "\r\n0\r\n\r\n",
       "POST /p 16 truncated", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send(c.request));
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(conn.closedByPeer(c.closes ? 5000ms : 300ms), c.closes);
  }
}

TEST(HttpServer, RefusesMalformedRequestsAndOversizedHeaders) {
  RunningServer server({});
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"not HTTP", "hello there\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"chunk size that is no number",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
      {"header over 1 MiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(server.port()));
    conn.send(c.request);
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(conn.closedByPeer(5s));
  }
}

TEST(HttpServer, ClosesConnectionsThatOutstayTheirTimeouts) {
  RunningServer server(options(300ms));
  {
    SCOPED_TRACE("a request header that never ends");
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_TRUE(conn.closedByPeer(5s));
    EXPECT_FALSE(conn.readResponse(100ms));
  }
  {
    SCOPED_TRACE("idle after a reply");
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send(get("/")));
    ASSERT_TRUE(conn.readResponse());
    EXPECT_TRUE(conn.closedByPeer(5s));
  }
  {
    SCOPED_TRACE("a reply later than the write timeout is lost");
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send(get("/slow?ms=600")));
    EXPECT_TRUE(conn.closedByPeer(5s));
    EXPECT_FALSE(conn.readResponse(100ms));
  }
}

TEST(HttpServer, ShutdownFinishesRequestsInProgressAndRefusesNewOnes) {
  HeldRequests held;
  RunningServer server({}, held.handler());
  const int port = server.port();
  HttpConnection idle;
  ASSERT_TRUE(idle.connect(port));
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.readResponse());
  HttpConnection busy;
  ASSERT_TRUE(busy.connect(port));
  ASSERT_TRUE(busy.send(get("/held")));
  ASSERT_TRUE(held.waitForArrivals(1));

  const auto stopped = server.beginShutdown(util::Clock::now() + 20s);
  EXPECT_TRUE(idle.closedByPeer(5s));
  held.release();
  const auto reply = busy.readResponse();
  ASSERT_TRUE(reply) << busy.lastError();
  EXPECT_EQ(reply->body, "GET /held 0");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(testing::canConnect(port));
}

// Shutdown from another thread while clients on several threads keep both I/O threads busy:
// every reply that arrives is whole, the last ones say "close", and shutdown returns once the
// requests in progress are answered.
TEST(HttpServer, ShutdownWhileManyClientsSendRequests) {
  RunningServer server({});
  const int port = server.port();
  constexpr int kClients = 6;
  std::atomic<int> replies{0};
  std::atomic<int> closing{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      HttpConnection conn;
      // Keeps asking until the server refuses new connections.
      while (conn.isOpen() || conn.connect(port)) {
        if (!conn.send(get("/slow?ms=5"))) {
          conn.close();
          continue;
        }
        const auto reply = conn.readResponse(5s);
        if (!reply) {
          conn.close();  // closed while waiting for the request (idle) or cut: not answered
          continue;
        }
        ++replies;
        if (reply->status != 200 || reply->body != "GET /slow 0")
          ++wrong;
        if (reply->header("Connection") == "close") {
          ++closing;
          conn.close();
        }
      }
    });
  }
  const auto giveUp = util::Clock::now() + 20s;
  while (replies.load() < 50 && util::Clock::now() < giveUp)
    std::this_thread::sleep_for(1ms);

  EXPECT_FALSE(server.shutdown(util::Clock::now() + 5s));
  for (auto& client : clients)
    client.join();
  EXPECT_GE(replies.load(), 50) << "the server does not answer";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(closing.load(), 0) << "requests in progress at shutdown are answered";
}

// A kept-alive connection whose next request has arrived but is not read yet is not idle: the
// shutdown answers that request rather than dropping it.
TEST(HttpServer, ShutdownAnswersARequestThatHasArrived) {
  ServerOptions o;
  o.threads = 1;  // so that one request can hold the thread of the other connection
  HeldRequests held;
  RunningServer server(o, held.handler());
  HttpConnection kept;
  ASSERT_TRUE(kept.connect(server.port()));
  ASSERT_TRUE(kept.send(get("/first")));
  ASSERT_TRUE(kept.readResponse());
  HttpConnection busy;
  ASSERT_TRUE(busy.connect(server.port()));
  ASSERT_TRUE(busy.send(get("/block")));
  ASSERT_TRUE(held.waitForArrivals(1));  // the I/O thread is held now
  ASSERT_TRUE(kept.send(get("/next")));

  // The shutdown's work on the I/O thread runs only after the held request: it finds the next
  // request's bytes waiting, unread.
  const auto stopped = server.beginShutdown(util::Clock::now() + 20s);
  held.release();
  const auto reply = kept.readResponse();
  ASSERT_TRUE(reply) << kept.lastError();
  EXPECT_EQ(reply->body, "GET /next 0");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(busy.readResponse());
  EXPECT_FALSE(stopped.get());
}

TEST(HttpServer, ShutdownGivesUpAtItsDeadline) {
  HeldRequests held;
  RunningServer server({}, held.handler());
  HttpConnection busy;
  ASSERT_TRUE(busy.connect(server.port()));
  ASSERT_TRUE(busy.send(get("/held")));
  ASSERT_TRUE(held.waitForArrivals(1));
  const auto err = server.shutdown(util::Clock::now() + 200ms);
  EXPECT_TRUE(is(err, util::ErrDeadlineExceeded()));
  EXPECT_EQ(err.text(), "context deadline exceeded");
  held.release();
}

}  // namespace
}  // namespace quorvia::http
