#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

namespace quorvia::testing {

// A steady load for fault tests: each of a few client threads sends one request after the
// other until stopped, and every outcome is kept with the times it was sent and answered.
class RequestLoad {
 public:
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    int client;
    Clock::time_point began;
    Clock::time_point ended;
    int status;  // 0: no reply
    std::string body;

    Clock::duration took() const { return ended - began; }
  };
  using Send = std::function<HttpResponse(int client, int serial)>;

  RequestLoad(int clients, Send send);
  ~RequestLoad() { finish(); }
  RequestLoad(const RequestLoad&) = delete;
  RequestLoad& operator=(const RequestLoad&) = delete;

  // Stops the clients after their current requests.
  void finish();
  std::vector<Outcome> outcomes() const;
  // Waits until a request sent at since or later has an outcome that passes test; false after
  // timeout.
  bool waitFor(Clock::time_point since, const std::function<bool(const Outcome&)>& test,
               std::chrono::milliseconds timeout) const;

 private:
  Send send_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvia::testing
