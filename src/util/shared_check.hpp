#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/deadline.hpp"

namespace quorvia::util {

// One check shared by every caller, from any I/O thread: a caller that comes while the check
// runs waits for that run instead of starting another, and an answer is handed out again for
// `reuse` after its run ended. So a flood of callers costs what the check asks of others (a
// database, Redis) at most once per reuse period, however many they are. What the check does is
// the caller's business; this only decides when it runs. Each caller resumes on its own
// executor; a check that throws throws in every caller that waited for it, and is not reused.
template <class T>
class SharedCheck : public std::enable_shared_from_this<SharedCheck<T>> {
 public:
  using Check = std::function<boost::asio::awaitable<T>()>;
  using Now = std::function<Clock::time_point()>;

  explicit SharedCheck(std::chrono::nanoseconds reuse, Now now = Clock::now)
      : reuse_(reuse), now_(std::move(now)) {}

  // The answer of a run that ended within the reuse period; otherwise that of the run under
  // way, or of one that check starts now.
  boost::asio::awaitable<T> get(Check check) {
    {
      std::lock_guard lock(mutex_);
      if (freshLocked())
        co_return *answer_;
    }
    // A named initiation, not a temporary of the co_await expression (g++ 12 destroys some
    // twice); it needs no reference of its own, as the caller keeps this alive while it waits.
    auto initiation = [this, check = std::move(check)](auto handler) mutable {
      wait(std::move(handler), std::move(check));
    };
    T answer = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, T)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return answer;
  }

 private:
  using Waiter = std::function<void(const std::exception_ptr&, const T&)>;

  bool freshLocked() const { return answer_ && now_() < answeredAt_ + reuse_; }

  template <class Handler>
  void wait(Handler handler, Check check) {
    const auto executor = boost::asio::get_associated_executor(handler);
    // A completion handler moves only; the waiters' list keeps it behind a shared pointer.
    auto shared = std::make_shared<Handler>(std::move(handler));
    Waiter waiter = [shared, executor](const std::exception_ptr& failure, const T& answer) {
      boost::asio::post(executor, [shared, failure, answer]() mutable {
        std::move (*shared)(failure, std::move(answer));
      });
    };
    bool lead = false;
    {
      std::lock_guard lock(mutex_);
      // A run may have ended since get() looked.
      if (freshLocked()) {
        waiter(nullptr, *answer_);
        return;
      }
      waiters_.push_back(std::move(waiter));
      lead = !running_;
      running_ = true;
    }
    if (!lead)
      return;
    boost::asio::co_spawn(executor, std::move(check),
                          [self = this->shared_from_this()](std::exception_ptr failure, T answer) {
                            self->finish(failure, std::move(answer));
                          });
  }

  void finish(const std::exception_ptr& failure, T answer) {
    std::vector<Waiter> waiting;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      if (failure) {
        answer_.reset();
      } else {
        answer_ = answer;
        answeredAt_ = now_();
      }
      waiting.swap(waiters_);
    }
    for (const Waiter& waiter : waiting)
      waiter(failure, answer);
  }

  const std::chrono::nanoseconds reuse_;
  const Now now_;
  std::mutex mutex_;
  std::optional<T> answer_;       // guarded by mutex_
  Clock::time_point answeredAt_;  // guarded by mutex_
  bool running_ = false;          // guarded by mutex_
  std::vector<Waiter> waiters_;   // guarded by mutex_
};

}  // namespace quorvia::util
