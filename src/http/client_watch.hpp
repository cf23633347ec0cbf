#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <memory>
#include <utility>

namespace quorvia::http {

// Watches a connection while its request is being handled, when no read is pending on it, and
// raises gone once the client has closed it (or it broke): queued work of the request is then
// skipped rather than done for nobody. Bytes that arrive meanwhile (a pipelined request, the
// rest of a body cut at the limit) show the client is still there and end the watch. A stream
// without a socket (an in-memory stream of the tests) is not watched.
//
// Lives on the connection's thread; stops watching when destroyed.
template <class Stream>
class ClientWatch {
 public:
  ClientWatch(Stream& stream, std::shared_ptr<std::atomic<bool>> gone) : stream_(stream) {
    if constexpr (requires { stream.socket().native_handle(); }) {
      state_ =
          std::make_shared<State>(State{true, stream.socket().native_handle(), std::move(gone)});
      wait(stream.socket(), state_);
    }
  }
  ~ClientWatch() {
    if constexpr (requires { stream_.socket().cancel(); }) {
      if (!state_ || !state_->active)
        return;
      state_->active = false;
      boost::system::error_code ignored;
      stream_.socket().cancel(ignored);  // the watch is the socket's only pending operation
    }
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  // What the wait's handler may touch: it runs after the watch has ended when it was cancelled.
  struct State {
    bool active;
    int fd;
    std::shared_ptr<std::atomic<bool>> gone;
  };

  template <class Socket>
  static void wait(Socket& socket, std::shared_ptr<State> state) {
    socket.async_wait(boost::asio::socket_base::wait_read,
                      [&socket, state = std::move(state)](const boost::system::error_code& ec) {
                        if (ec || !state->active)
                          return;
                        char byte = 0;
                        const auto n = ::recv(state->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                          wait(socket, state);  // woken without cause: go on watching
                          return;
                        }
                        state->active = false;
                        if (n <= 0)
                          state->gone->store(true, std::memory_order_relaxed);
                      });
  }

  Stream& stream_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvia::http
