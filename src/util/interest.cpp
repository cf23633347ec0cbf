#include "util/interest.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace quorvia::util {
namespace {

// Whether the peer of socket has closed it or reset it. Bytes waiting (a next request) or no
// bytes yet both mean it is still there; the peek consumes nothing.
bool peerClosed(int socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0)
    return false;
  if (n == 0)
    return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

const Error& ErrClientGone() {
  static const Error error = Error::New("client closed the connection");
  return error;
}

Error Interest::lost() const {
  if (deadline != kNoDeadline && Clock::now() >= deadline)
    return ErrDeadlineExceeded();
  if (clientSocket >= 0 && peerClosed(clientSocket))
    return ErrClientGone();
  return {};
}

}  // namespace quorvia::util
