/*
 * Wraps a handler so that its request carries a deadline, and checks the same deadline again once
 * the handler has finished.
 */
#include "http/middleware/timeout.hpp"

#include <algorithm>
#include <memory>

namespace quorvia::http::middleware {

Middleware Timeout(std::chrono::nanoseconds timeout, std::function<util::Clock::time_point()> now) {
  if (!now)
    now = [] { return util::Clock::now(); };
  auto clock = std::make_shared<const std::function<util::Clock::time_point()>>(std::move(now));
  return [clock, timeout](Handler next) -> Handler {
    return [clock, timeout, next = std::move(next)](Request& r,
                                                    Response& w) -> boost::asio::awaitable<void> {
      // The earlier one wins: with 10 s left and a timeout of 30 s, the deadline stays at 10 s.
      const util::Deadline deadline =
          std::min(r.context.deadline(),
                   (*clock)() + std::chrono::duration_cast<util::Clock::duration>(timeout));
      r.context.setDeadline(deadline);
      co_await next(r, w);
      // An exception from next leaves the coroutine before this check, so it sets no 504.
      if ((*clock)() >= deadline && !w.headerWritten())
        w.writeHeader(504);
    };
  };
}

}  // namespace quorvia::http::middleware
