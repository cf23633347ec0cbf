/*
 * The constructor binds and listens before it starts a thread, which accepts connections and
 * records their times until stop() sets the atomic flag. The descriptor is set before that thread
 * starts and closed after it ends, so it needs no lock; the mutex guards the list that accepted()
 * copies.
 */
#include "support/counting_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/failure.hpp"

namespace quorvia::testing {

CountingListener::CountingListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 512) != 0) {
    reportFailure("CountingListener: cannot listen on port " + std::to_string(port) + ": " +
                  std::strerror(errno));
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

CountingListener::~CountingListener() {
  stop();
}

void CountingListener::stop() {
  stop_ = true;
  // Joining comes before closing, so run() never polls a descriptor that is closed or already
  // reused.
  if (thread_.joinable())
    thread_.join();
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

std::vector<std::chrono::steady_clock::time_point> CountingListener::accepted() const {
  const std::lock_guard lock(mutex_);
  return accepted_;
}

void CountingListener::run() {
  while (!stop_.load()) {
    pollfd ready{fd_, POLLIN, 0};
    // Waits at most 20 ms, so the stop flag is noticed even when nobody connects. A timeout and an
    // error both lead back to that check.
    if (::poll(&ready, 1, 20) <= 0)
      continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    ::close(client);
    const std::lock_guard lock(mutex_);
    accepted_.push_back(std::chrono::steady_clock::now());
  }
}

}  // namespace quorvia::testing
