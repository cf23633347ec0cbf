#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <utility>

#include "util/deadline.hpp"

namespace quorvia::http {

// A server connection's socket with one deadline for whatever it reads or writes next: once the
// deadline passes the socket is closed, so a pending operation ends with an error and later ones
// fail at once. Moving the deadline is a store, not a timer operation: one timer per connection
// wakes at the earliest deadline set and, when the deadline has moved on meanwhile, sleeps again
// until it. (A timer armed and cancelled around every read and write, as a stream with
// per-operation timeouts does, costs a timer-queue update or two per operation.)
//
// Used by one thread at a time, the connection's I/O thread.
class WatchedStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;

  explicit WatchedStream(socket_type socket);
  ~WatchedStream();
  WatchedStream(const WatchedStream&) = delete;
  WatchedStream& operator=(const WatchedStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& socket() { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    readSince_ = util::Clock::now();
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // When the latest read began: for a connection that waits for a request, when it began to wait.
  util::Clock::time_point readSince() const { return readSince_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // The time by which what is pending and what comes next must be done; Clock::time_point::max()
  // for none.
  void expires_at(util::Clock::time_point deadline);

  // Ends what is pending on the socket (it fails with operation_aborted); the socket stays open.
  void cancel();

 private:
  // What the timer's handler may touch; it can run after the stream is gone.
  struct Watch {
    explicit Watch(const executor_type& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    socket_type* socket = nullptr;  // null once the stream is gone
    util::Clock::time_point deadline = util::Clock::time_point::max();
    util::Clock::time_point armedFor = util::Clock::time_point::max();  // max: not armed
    unsigned generation = 0;  // of the latest wait; an older one that completes does nothing
  };

  static void arm(const std::shared_ptr<Watch>& watch);

  socket_type socket_;
  std::shared_ptr<Watch> watch_;
  util::Clock::time_point readSince_ = util::Clock::now();
};

}  // namespace quorvia::http
