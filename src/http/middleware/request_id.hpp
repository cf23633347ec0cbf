#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "http/layer.hpp"

namespace quorvia::http::middleware {

// Request IDs of the form "<prefix>-<counter>": the counter counts from 1, process-wide and
// atomically, and is written with at least six digits ("host/abcdefghij-000042").
class RequestIdSource {
 public:
  explicit RequestIdSource(std::string prefix) : prefix_(std::move(prefix)) {}
  RequestIdSource(const RequestIdSource&) = delete;
  RequestIdSource& operator=(const RequestIdSource&) = delete;

  // Safe from any thread.
  std::string next();
  // The next ID into id, in the memory it already has.
  void writeNext(std::string& id);
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::atomic<std::uint64_t> counter_{0};
};

// The machine's host name ("localhost" when it has none), "/" and ten random letters and
// digits.
std::string makeRequestIdPrefix();

// The source of the process, with a prefix chosen at its first use.
RequestIdSource& processRequestIds();

// The request's ID is its "X-Request-Id" header when that is not empty, else the next ID of
// source. The ID stays with the request (Request::requestId); it is not sent back.
Step RequestID(RequestIdSource& source = processRequestIds());

}  // namespace quorvia::http::middleware
