#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quorvia::mailer {

// Prepares libcurl for use by many threads. Call once at start-up, before any thread is
// started; later calls do nothing and give back the first call's result. NewSendGrid also
// calls it, as a safety net for programs and tests that did not.
util::Error globalInit();

// The fixed part of the mail-send request, shared by every send: method, address and the
// header lines ("Name: value").
struct PreparedRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
};

// Time limits of one attempt.
struct AttemptLimits {
  std::chrono::milliseconds total{0};    // from the start of the attempt to the end of the answer
  std::chrono::milliseconds connect{0};  // to have the connection (TCP and TLS) set up
};

// The outcome of one attempt: the answer's status code when an answer arrived and was read to
// the end, otherwise the error (connection, TLS, transfer or time-out). The error names the
// method and address but never the header values.
struct PostOutcome {
  int status = 0;
  util::Error error;
};

// Sends request with body through libcurl and waits for the whole answer, whose body is read
// and dropped. Blocks: run it on the blocking pool. Safe to call from many threads at once. A
// stop requested meanwhile cuts the attempt short within about a second (libcurl asks its
// progress function at least that often), as a failed attempt.
PostOutcome postOnce(const PreparedRequest& request, std::string_view body,
                     const AttemptLimits& limits, const std::stop_token& stop = {});

}  // namespace quorvia::mailer
