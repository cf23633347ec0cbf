#include "support/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/failure.hpp"

namespace quorvia::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

int freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reportFailure(std::string("freeTcpPort: socket: ") + std::strerror(errno));
    return 0;
  }
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  else
    reportFailure(std::string("freeTcpPort: cannot bind 127.0.0.1:0: ") + std::strerror(errno));
  ::close(fd);
  return port;
}

int connectLoopback(int port, std::string_view source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  bool bound = true;
  if (!source.empty()) {
    sockaddr_in local = loopback(0);
    if (::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr) != 1) {
      errno = EINVAL;
      bound = false;
    } else {
      bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
  }
  const sockaddr_in addr = loopback(port);
  if (!bound || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;  // for the caller's message
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool canConnect(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

}  // namespace quorvia::testing
