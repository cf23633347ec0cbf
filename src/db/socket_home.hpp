#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>

namespace quorvia::db {

namespace detail {
struct Registrations;
}

// Where a connection's socket waits: registered with one I/O context's reactor, and kept there
// from one statement to the next, so that a statement costs no registration. A connection used
// from another context moves there (it leaves the first reactor and joins the second); when a
// context ends, the sockets registered with it leave it, and their connections join the next
// context that uses them.
//
// One thread at a time uses a home (the pool hands connections over under its lock); the end of
// a context may come from its own thread at any time, which the registrations' lock orders.
class SocketHome {
 public:
  explicit SocketHome(int socket) : socket_(socket) {}
  SocketHome(const SocketHome&) = delete;
  SocketHome& operator=(const SocketHome&) = delete;
  ~SocketHome();

  // The socket as the reactor of executor's context sees it, registering it there first unless
  // it is already; null when the reactor refuses it (ec says why). executor's context must be
  // run by one thread.
  boost::asio::posix::stream_descriptor* on(const boost::asio::any_io_executor& executor,
                                            boost::system::error_code& ec);

  // The context the socket was last registered with (null before its first use); a hint for
  // choosing among idle connections, never dereferenced.
  const void* lastContext() const { return lastContext_; }

 private:
  friend struct detail::Registrations;
  // Leaves the reactor, if registered, without closing the socket.
  void leave();

  int socket_;
  const void* lastContext_ = nullptr;
  std::shared_ptr<detail::Registrations> registrations_;  // of the context registered with
  std::optional<boost::asio::posix::stream_descriptor> registered_;
};

}  // namespace quorvia::db
