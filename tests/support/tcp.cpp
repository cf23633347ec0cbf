#include "support/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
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

// Ports below the kernel's range for the local ends of outgoing connections, from which
// freeTcpPort picks: a port of that range that is free now is taken by the next connect of any
// process on the machine soon enough, and a server that binds it a moment later then fails.
constexpr int kLowestPort = 20000;

int firstEphemeralPort() {
  int low = 0;
  int high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  return range >> low >> high && low > kLowestPort ? low : 0;
}

// Whether 127.0.0.1:port can be bound now; gives back the bound port (port 0: one the kernel
// chose), or 0.
int bindable(int port, bool report) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (report)
      reportFailure(std::string("freeTcpPort: socket: ") + std::strerror(errno));
    return 0;
  }
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    bound = ntohs(addr.sin_port);
  else if (report)
    reportFailure("freeTcpPort: cannot bind 127.0.0.1:" + std::to_string(port) + ": " +
                  std::strerror(errno));
  ::close(fd);
  return bound;
}

}  // namespace

int freeTcpPort() {
  static const int ephemeral = firstEphemeralPort();
  if (ephemeral > kLowestPort) {
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowestPort, ephemeral - 1);
    for (int tries = 0; tries < 100; ++tries) {
      int port = 0;
      {
        const std::lock_guard lock(mutex);
        port = pick(random);
      }
      if (bindable(port, false) == port)
        return port;
    }
  }
  // No such range, or all of it taken: one the kernel picks.
  return bindable(0, true);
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
