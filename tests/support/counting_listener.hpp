#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvia::testing {

// Listens on 127.0.0.1:port (a port that a stopped server has just left) and closes every
// connection it accepts at once, keeping the time of each: a stand-in for a database that
// cannot be reached, which tells how often a client tried it. ok() is false when the port
// could not be bound (a test failure is recorded then). The destructor stops listening.
class CountingListener {
 public:
  explicit CountingListener(int port);
  ~CountingListener();
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  bool ok() const noexcept { return fd_ >= 0; }
  // Stops accepting and closes the port; later calls do nothing.
  void stop();
  std::vector<std::chrono::steady_clock::time_point> accepted() const;

 private:
  void run();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace quorvia::testing
