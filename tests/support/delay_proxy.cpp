/*
 * Relays TCP connections with coroutines. acceptAll hands each accepted socket to relay, which
 * connects to the upstream and starts a reader and a writer for each direction. The reader queues
 * chunks stamped with the time they may leave, and the writer sleeps on a timer until the front
 * one is due. All four coroutines share one Link and run on the single thread of its io_context,
 * so the queues and flags need no lock.
 */
#include "support/delay_proxy.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <vector>

namespace quorvia::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;

// One direction of one relayed connection: what was read and when it may leave.
struct Direction {
  explicit Direction(const asio::any_io_executor& executor) : wake(executor) {}

  struct Chunk {
    std::vector<char> bytes;
    Clock::time_point due;
  };
  // In the order read. The delay is the same for every chunk, so due never decreases and the front
  // chunk is the next to leave.
  std::deque<Chunk> waiting;
  asio::steady_timer wake;  // cancelled when a chunk arrives or the reading side ends
  bool ended = false;
};

// Both sockets of one relayed connection; the last coroutine that holds it closes them.
struct Link {
  Link(tcp::socket c, const asio::any_io_executor& executor)
      : client(std::move(c)), server(executor), up(executor), down(executor) {}

  // Ends both directions: pending reads and writes finish with an error, and the cancelled timers
  // make sleeping writers look at their queue again.
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
    up.wake.cancel();
    down.wake.cancel();
  }

  tcp::socket client;
  tcp::socket server;
  Direction up;    // client to server
  Direction down;  // server to client
};

// upward: from the client to the server.
asio::awaitable<void> readInto(std::shared_ptr<Link> link, bool upward,
                               std::chrono::microseconds delay) {
  tcp::socket& from = upward ? link->client : link->server;
  Direction& into = upward ? link->up : link->down;
  std::vector<char> buffer(kReadSize);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await from.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      // Stamped on arrival, not when the chunk ahead has left: with a delay of 5 ms, chunks read
      // at 0 and 2 ms fall due at 5 and 7 ms.
      into.waiting.push_back(
          {std::vector<char>(buffer.begin(), buffer.begin() + n), Clock::now() + delay});
      into.wake.cancel();
    }
    if (ec) {
      // The end of the stream and an error are treated alike: the writer still sends what is
      // waiting, then shuts down its sending side, while the other direction may go on.
      into.ended = true;
      into.wake.cancel();
      co_return;
    }
  }
}

asio::awaitable<void> writeFrom(std::shared_ptr<Link> link, bool upward) {
  Direction& from = upward ? link->up : link->down;
  tcp::socket& to = upward ? link->server : link->client;
  for (;;) {
    boost::system::error_code ec;
    if (from.waiting.empty()) {
      if (from.ended) {
        to.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      // Without a deadline only a cancel ends this wait. None can be missed, since the link's
      // coroutines share a thread and nothing suspends between the checks above and the wait.
      from.wake.expires_at(Clock::time_point::max());
      co_await from.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (Clock::now() < from.waiting.front().due) {
      from.wake.expires_at(from.waiting.front().due);
      co_await from.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Taken out of the queue before the write suspends, because readInto may append to it
    // meanwhile; the local vector keeps the bytes alive until the write ends.
    const std::vector<char> bytes = std::move(from.waiting.front().bytes);
    from.waiting.pop_front();
    co_await asio::async_write(to, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      link->close();
      co_return;
    }
  }
}

asio::awaitable<void> relay(tcp::socket client, int upstreamPort, std::chrono::microseconds delay) {
  const auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(std::move(client), executor);
  boost::system::error_code ec;
  co_await link->server.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(upstreamPort)),
      asio::redirect_error(asio::use_awaitable, ec));
  // Returning drops the last reference to the link, which closes the client's connection.
  if (ec)
    co_return;
  // The delay is the relay's only latency: no bytes wait for more to join them.
  link->client.set_option(tcp::no_delay(true), ec);
  link->server.set_option(tcp::no_delay(true), ec);
  for (const bool upward : {true, false}) {
    asio::co_spawn(executor, readInto(link, upward, delay), asio::detached);
    asio::co_spawn(executor, writeFrom(link, upward), asio::detached);
  }
}

asio::awaitable<void> acceptAll(tcp::acceptor& acceptor,
                                const std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                int upstreamPort, std::chrono::microseconds delay) {
  for (std::size_t next = 0;; next = (next + 1) % contexts.size()) {
    boost::system::error_code ec;
    // The new socket belongs to the next context in turn, and relay is spawned on that socket's
    // executor, so the whole link stays on one thread.
    tcp::socket client = co_await acceptor.async_accept(
        contexts[next]->get_executor(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return;  // closed at the end
    const auto executor = client.get_executor();
    asio::co_spawn(executor, relay(std::move(client), upstreamPort, delay), asio::detached);
  }
}

std::vector<std::unique_ptr<asio::io_context>> makeContexts(int threads) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // A count of zero or less still gives one context, because the constructor takes the front one
  // for its acceptor.
  for (int i = 0; i < std::max(threads, 1); ++i)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  return contexts;
}

}  // namespace

DelayProxy::DelayProxy(int upstreamPort, std::chrono::microseconds delay, int threads)
    : contexts_(makeContexts(threads)),
      acceptor_(*contexts_.front(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // This only queues the coroutine; it starts when the first thread below runs its context.
  asio::co_spawn(*contexts_.front(), acceptAll(acceptor_, contexts_, upstreamPort, delay),
                 asio::detached);
  for (auto& context : contexts_) {
    threads_.emplace_back([&context] {
      // Runs until stopped, also while it relays nothing.
      const auto work = asio::make_work_guard(*context);
      context->run();
    });
  }
}

DelayProxy::~DelayProxy() {
  // Every context is stopped before the first join, and the joins come before the members are
  // destroyed, so no thread still runs a context that is going away.
  for (auto& context : contexts_)
    context->stop();
  for (auto& thread : threads_)
    thread.join();
}

}  // namespace quorvia::testing
