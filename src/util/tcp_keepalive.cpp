/*
 * Turns on TCP keepalive for one socket and sets its timing through setsockopt.
 */
#include "util/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvia::util {

bool applyTcpKeepalive(int fd) {
  const auto set = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  bool ok = set(SOL_SOCKET, SO_KEEPALIVE, 1);
  // The call stands left of && so that it runs even after an earlier option was refused; ok only
  // remembers the failure.
  ok = set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count())) && ok;
  ok = set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count())) && ok;
  ok = set(IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveCount) && ok;
  return set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kTcpUserTimeout.count())) && ok;
}

}  // namespace quorvia::util
