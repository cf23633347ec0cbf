/*
 * Calls a request function from several threads at once and collects the results. The threads
 * start in the constructor and append to one list under a mutex; readers copy or poll that list,
 * and finish raises the stop flag and joins.
 */
#include "support/request_load.hpp"

namespace quorvia::testing {

using namespace std::chrono_literals;

RequestLoad::RequestLoad(int clients, Send send) : send_(std::move(send)) {
  for (int client = 0; client < clients; ++client) {
    threads_.emplace_back([this, client] {
      for (int serial = 0; !stop_.load(); ++serial) {
        const auto began = Clock::now();
        // Sent without the lock, so a slow reply holds up neither other clients nor readers.
        HttpResponse reply = send_(client, serial);
        const auto ended = Clock::now();
        const std::lock_guard lock(mutex_);
        outcomes_.push_back({client, began, ended, reply.status, std::move(reply.body)});
      }
    });
  }
}

void RequestLoad::finish() {
  stop_ = true;
  for (auto& thread : threads_)
    if (thread.joinable())
      thread.join();
  threads_.clear();
}

std::vector<RequestLoad::Outcome> RequestLoad::outcomes() const {
  const std::lock_guard lock(mutex_);
  return outcomes_;
}

bool RequestLoad::waitFor(Clock::time_point since, const std::function<bool(const Outcome&)>& test,
                          std::chrono::milliseconds timeout) const {
  const auto giveUp = Clock::now() + timeout;
  for (;;) {
    {
      // The test runs with the mutex held, so it must not call outcomes or waitFor itself.
      const std::lock_guard lock(mutex_);
      for (const Outcome& o : outcomes_)
        if (o.began >= since && test(o))
          return true;
    }
    if (Clock::now() >= giveUp)
      return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace quorvia::testing
