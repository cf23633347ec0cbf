#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.hpp"

namespace quorvia::testing {

// How the fake answers one request.
struct FakeReply {
  enum class Kind {
    status,     // an answer with the status code (and a small body), then the connection closes
    drop,       // closes the connection after reading the request, without an answer
    stall,      // never answers; keeps the connection open until the client gives up
    truncated,  // an answer whose body ends before its Content-Length, then the connection closes
  };
  Kind kind = Kind::status;
  int status = 202;

  static FakeReply Status(int code) { return {Kind::status, code}; }
  static FakeReply Accepted() { return Status(202); }
  static FakeReply Drop() { return {Kind::drop, 0}; }
  static FakeReply Stall() { return {Kind::stall, 0}; }
  static FakeReply Truncated() { return {Kind::truncated, 200}; }
};

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // in the order received
  std::string body;
  std::chrono::steady_clock::time_point receivedAt;  // when the whole request had arrived

  // The first value of the header field, name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; records a test failure and gives null when it is not JSON.
  boost::json::value json() const;
};

// A stand-in for the SendGrid mail-send API inside a test: an HTTP/1.1 server on 127.0.0.1 with
// a port of its own, serving on a thread of its own. It records every request (any method and
// path) and answers each as told: by default 202 with an empty body. One request per connection.
//
//   FakeSendGrid sendGrid;
//   sendGrid.queueReplies({FakeReply::Drop()});   // the first request is dropped,
//   sendGrid.setReply(FakeReply::Status(500));    // every later one gets 500
//   ... point SENDGRID_BASE_URL (or NewSendGrid's baseURL) at sendGrid.baseURL() ...
//   ASSERT_TRUE(sendGrid.waitForRequests(2, 5s));
//   auto mail = sendGrid.requests()[1].json();
class FakeSendGrid {
 public:
  FakeSendGrid();  // records a test failure when it cannot listen
  ~FakeSendGrid();
  FakeSendGrid(const FakeSendGrid&) = delete;
  FakeSendGrid& operator=(const FakeSendGrid&) = delete;

  int port() const noexcept;
  // "http://127.0.0.1:<port>", the value for SENDGRID_BASE_URL.
  std::string baseURL() const;

  // The reply for every request that finds no queued reply.
  void setReply(FakeReply reply);
  // Replies for the next requests, one each, in order, before the reply of setReply applies.
  void queueReplies(std::vector<FakeReply> replies);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least count requests have arrived; false if they did not within timeout.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Forgets the recorded requests (the replies stay as they are).
  void clearRequests();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvia::testing
