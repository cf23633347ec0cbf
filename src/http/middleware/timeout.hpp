#pragma once

#include <chrono>
#include <functional>

#include "http/handler.hpp"
#include "util/deadline.hpp"

namespace quorvia::http::middleware {

// The request's deadline (through its context) becomes timeout from now, or stays when it is
// already earlier. When the rest of the chain has returned after that deadline and
// has written nothing, the reply is 504 with an empty body; a reply already begun stands. The
// rest of the chain is not interrupted. now is the clock; empty: the steady clock.
Middleware Timeout(std::chrono::nanoseconds timeout,
                   std::function<util::Clock::time_point()> now = {});

}  // namespace quorvia::http::middleware
