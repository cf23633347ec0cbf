#pragma once

#include <functional>
#include <string_view>

#include "http/handler.hpp"

namespace quorvia::http::middleware {

// A fault of the rest of the chain (an exception escaping it) is reported with its
// type, its text and the call stack where it was caught, and the request is answered with
// status 500 and an empty body, whatever had been written (the headers set so far stay),
// unless its "Connection" header is exactly "Upgrade" (then the reply is left as it is). The
// connection and the server go on. report receives the text; empty: standard error, prefixed
// with the local date and time.
Middleware Recoverer(std::function<void(std::string_view report)> report = {});

}  // namespace quorvia::http::middleware
