/*
 * Runs each blocking cancel on a detached thread, which shares the request with the caller and
 * publishes the outcome through its atomic state.
 */
#include "db/cancel.hpp"

#include <system_error>
#include <thread>

namespace quorvia::db {
namespace {

std::atomic<int> cancelsInFlight{0};

}  // namespace

std::shared_ptr<CancelRequest> CancelRequest::start(PGconn* conn) {
  auto request = std::make_shared<CancelRequest>();
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) {
    request->state_ = State::failed;
    return request;
  }
  // The slot is taken before the check, so racing callers cannot pass the limit: a previous count
  // of 16 is refused.
  if (cancelsInFlight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancelsInFlight.fetch_sub(1);
    PQfreeCancel(cancel);
    request->state_ = State::failed;
    return request;
  }
  try {
    // Detached: a process that ends does not wait for a cancel that hangs.
    std::thread([request, cancel] {
      char buffer[256];
      const bool sent = PQcancel(cancel, buffer, sizeof buffer) == 1;
      PQfreeCancel(cancel);
      request->state_.store(sent ? State::sent : State::failed, std::memory_order_release);
      cancelsInFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread started, so its slot and handle are released here.
    cancelsInFlight.fetch_sub(1);
    PQfreeCancel(cancel);
    request->state_ = State::failed;
  }
  return request;
}

}  // namespace quorvia::db
