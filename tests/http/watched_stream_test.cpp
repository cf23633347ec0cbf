#include "http/watched_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using util::Clock;

// A connected pair on loopback: the server side watched, the client side plain.
struct Pair {
  asio::io_context io{1};
  tcp::socket client{io};
  std::optional<WatchedStream> server;

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept());
  }
};

// How a read ends: when (after start), and with what.
struct ReadEnd {
  Clock::duration after{};
  boost::system::error_code error;
  std::size_t bytes = 0;
};

asio::awaitable<void> readOnce(WatchedStream& stream, Clock::time_point start, ReadEnd& end) {
  char buffer[16];
  end.bytes = co_await stream.async_read_some(asio::buffer(buffer),
                                              asio::redirect_error(asio::use_awaitable, end.error));
  end.after = Clock::now() - start;
}

// Deadlines set one after the other before the read starts: the last one counts, whether it
// moves the deadline earlier or later than the timer is set for.
TEST(WatchedStream, APendingReadEndsAtTheLastDeadlineSet) {
  struct Case {
    std::string name;
    std::vector<Clock::duration> deadlines;  // from now, in the order they are set
    Clock::duration notBefore;
    Clock::duration before;
  };
  const std::vector<Case> cases = {
      {"one deadline", {100ms}, 100ms, 2s},
      {"moved later: the timer wakes early and sleeps again", {50ms, 400ms}, 400ms, 3s},
      {"moved earlier", {10s, 80ms}, 80ms, 10s},
  };
  for (const auto& c : cases) {
    Pair pair;
    const auto now = Clock::now();
    for (const auto deadline : c.deadlines)
      pair.server->expires_at(now + deadline);
    ReadEnd end;
    asio::co_spawn(pair.io, readOnce(*pair.server, now, end), asio::detached);
    pair.io.run();
    EXPECT_TRUE(end.error) << c.name;
    EXPECT_GE(end.after, c.notBefore) << c.name;
    EXPECT_LT(end.after, c.before) << c.name;
    EXPECT_FALSE(pair.server->socket().is_open()) << c.name << ": closed at the deadline";
  }
}

// No deadline, or one that was lifted: a read waits for its bytes however long they take.
TEST(WatchedStream, WithoutADeadlineAReadWaitsForItsBytes) {
  for (const bool lifted : {false, true}) {
    Pair pair;
    const auto start = Clock::now();
    if (lifted) {
      pair.server->expires_at(Clock::now() + 50ms);
      pair.server->expires_at(Clock::time_point::max());
    }
    ReadEnd end;
    asio::co_spawn(pair.io, readOnce(*pair.server, start, end), asio::detached);
    asio::steady_timer later(pair.io, 300ms);
    later.async_wait([&](const boost::system::error_code&) {
      asio::write(pair.client, asio::buffer(std::string("hello")));
    });
    pair.io.run();
    EXPECT_FALSE(end.error) << "lifted " << lifted << ": " << end.error.message();
    EXPECT_EQ(end.bytes, 5u) << "lifted " << lifted;
    EXPECT_GE(end.after, 300ms) << "lifted " << lifted;
  }
}

// The timer's handler outlives the stream: a stream destroyed with its timer set must leave
// nothing behind that touches it.
TEST(WatchedStream, DestroyedWithItsTimerSetLeavesNothingBehind) {
  asio::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  {
    WatchedStream stream(acceptor.accept());
    stream.expires_at(Clock::now() + 20ms);
  }
  asio::steady_timer after(io, 100ms);
  after.async_wait([](const boost::system::error_code&) {});
  io.run();  // AddressSanitizer reports any use of the destroyed stream
}

}  // namespace
}  // namespace quorvia::http
