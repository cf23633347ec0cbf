/*
 * Keeps the bytes of arriving requests within one budget by shedding the largest holder. Holding
 * forwards to the shared object, whose mutex guards the list and the sum. Once shed, a request
 * stays shed and later hold() calls return false.
 */
#include "http/unfinished_requests.hpp"

#include <sys/socket.h>

namespace quorvia::http {

bool UnfinishedRequests::Holding::hold(std::size_t bytes) {
  if (requests_ == nullptr)
    return true;
  return requests_->hold(*this, bytes);
}

void UnfinishedRequests::Holding::release() {
  // Most requests are never counted: they skip the lock.
  if (requests_ != nullptr && listed_.load(std::memory_order_acquire))
    requests_->release(*this);
}

bool UnfinishedRequests::hold(Holding& holding, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (holding.shed())
    return false;
  // bytes is a new total, so the old share comes off first. With a budget of 100, A at 60 and this
  // one going from 30 to 50, 110 is too much and A is shed; going to 70, this one is shed.
  const std::size_t before = holding.listed_.load(std::memory_order_relaxed) ? holding.bytes_ : 0;
  while (held_ - before + bytes > budget_ && !holdings_.empty()) {
    // The request that holds the most gives way, this one included with what it asks for.
    Holding* largest = &holding;
    std::size_t most = bytes;
    for (Holding* other : holdings_) {
      if (other != &holding && other->bytes_ > most) {
        largest = other;
        most = other->bytes_;
      }
    }
    if (largest == &holding)
      break;
    largest->shed_.store(true, std::memory_order_release);
    shed_.fetch_add(1, std::memory_order_relaxed);
    // Comes before unlist(): while listed_ is true, the owner's release() waits for the mutex, so
    // the descriptor is still open here.
    if (largest->socket_ >= 0)
      ::shutdown(largest->socket_, SHUT_RD);
    unlist(*largest);
  }
  if (held_ - before + bytes > budget_) {
    holding.shed_.store(true, std::memory_order_release);
    shed_.fetch_add(1, std::memory_order_relaxed);
    if (holding.listed_.load(std::memory_order_relaxed))
      unlist(holding);
    return false;
  }
  if (!holding.listed_.load(std::memory_order_relaxed)) {
    holding.index_ = holdings_.size();
    holdings_.push_back(&holding);
    holding.bytes_ = 0;
    holding.listed_.store(true, std::memory_order_release);
  }
  held_ = held_ - holding.bytes_ + bytes;
  holding.bytes_ = bytes;
  return true;
}

void UnfinishedRequests::release(Holding& holding) {
  std::lock_guard lock(mutex_);
  if (holding.listed_.load(std::memory_order_relaxed))
    unlist(holding);
}

// The last entry fills the gap, so removal takes constant time, and its index_ must follow the
// move.
void UnfinishedRequests::unlist(Holding& holding) {
  held_ -= holding.bytes_;
  holding.bytes_ = 0;
  Holding* const last = holdings_.back();
  holdings_[holding.index_] = last;
  last->index_ = holding.index_;
  holdings_.pop_back();
  holding.listed_.store(false, std::memory_order_release);
}

std::size_t UnfinishedRequests::heldBytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace quorvia::http
