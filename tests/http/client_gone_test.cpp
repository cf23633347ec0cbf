// The HTTP server in-process: a request learns through its context's interest that its client
// has closed the connection while it was being handled, so work queued for it can be skipped.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "support/http_client.hpp"

namespace quorvia::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;

// What the handler saw of its request's interest.
enum class Seen { nothing, running, wanted, clientGone };

// "/work?ms=N" waits up to N milliseconds for the request's interest to be lost, then answers
// with what it saw.
class WatchingHandler {
 public:
  Handler handler() {
    return [this](Request& r, Response& w) -> boost::asio::awaitable<void> {
      seen_ = Seen::running;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      const auto patience = std::chrono::milliseconds(std::stoi(std::string(r.target().substr(9))));
      const auto giveUp = util::Clock::now() + patience;
      util::Error lost;
      while (!(lost = r.context.interest().lost()) && util::Clock::now() < giveUp) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      seen_ = is(lost, util::ErrClientGone()) ? Seen::clientGone : Seen::wanted;
      w.write(lost ? "lost" : "wanted");
    };
  }
  Seen seen() const { return seen_.load(); }
  // Waits until the handler has reached want.
  bool reaches(Seen want) const {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (seen_.load() != want) {
      if (std::chrono::steady_clock::now() > giveUp)
        return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::atomic<Seen> seen_{Seen::nothing};
};

// A server on a free loopback port, serving on a thread of the test.
class RunningServer {
 public:
  explicit RunningServer(Handler handler) {
    ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.threads = 1;
    server_ = std::make_unique<Server>(std::move(options), std::move(handler));
    serving_ = std::thread([this] { listenError_ = server_->listenAndServe(); });
    while (server_->port() == 0 && !listenError_)
      std::this_thread::sleep_for(1ms);
  }
  ~RunningServer() {
    static_cast<void>(server_->shutdown(util::Clock::now() + 5s));
    serving_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
  util::Error listenError_;
};

std::string work(std::chrono::milliseconds patience) {
  return "GET /work?ms=" + std::to_string(patience.count()) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

TEST(ClientGone, TheRequestLearnsThatItsClientClosedTheConnection) {
  struct Case {
    const char* name;
    std::string extra;  // sent after the request
    bool closes;        // the client closes once the handler runs
    Seen expected;
  };
  const Case cases[] = {
      {"closed while handled", "", true, Seen::clientGone},
      {"waiting for the reply", "", false, Seen::wanted},
      // Bytes of a next request say the client is still there.
      {"waiting with the next request half sent", "GET /next HTTP/1.1\r\n", false, Seen::wanted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchingHandler watching;
    RunningServer server(watching.handler());
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send(work(c.closes ? 10s : 300ms)));
    ASSERT_TRUE(watching.reaches(Seen::running));
    if (!c.extra.empty()) {
      ASSERT_TRUE(conn.send(c.extra));
    }
    if (c.closes) {
      conn.close();
      ASSERT_TRUE(watching.reaches(c.expected)) << static_cast<int>(watching.seen());
      continue;
    }
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->body, "wanted");
    EXPECT_EQ(watching.seen(), c.expected);
  }
}

// Each request of a kept-alive connection is watched on its own: quick ones that were answered
// leave nothing behind, and a client that leaves during a later one is seen.
TEST(ClientGone, EveryRequestOfAKeptAliveConnectionIsWatched) {
  WatchingHandler watching;
  RunningServer server(watching.handler());
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(server.port()));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.send(work(50ms)));
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->body, "wanted");
  }
  ASSERT_TRUE(conn.send(work(10s)));
  ASSERT_TRUE(watching.reaches(Seen::running));
  conn.close();
  EXPECT_TRUE(watching.reaches(Seen::clientGone));
}

}  // namespace
}  // namespace quorvia::http
