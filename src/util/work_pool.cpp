/*
 * Counts the pool's jobs and decides which are let in. admit() takes a share of the key first,
 * then a queue place in the atomic queued_. hold() and finished() move held_ under mutex_, and
 * drain() waits for it to reach zero.
 */
#include "util/work_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace quorvia::util {

const Error& ErrQueueFull() {
  static const Error error = Error::New("work queue is full");
  return error;
}

WorkPool::Admission WorkPool::admit(std::string_view key) {
  KeyShares::value_type* share = nullptr;
  if (!key.empty() && keyShare_ != kUnbounded) {
    share = takeShare(key);
    if (!share) {
      rejected_.fetch_add(1, std::memory_order_relaxed);
      return Admission();
    }
  }
  std::size_t queued = queued_.load(std::memory_order_relaxed);
  // A failed exchange reloads queued, so the limit is tested again before every attempt.
  do {
    if (queued >= queueLimit_) {
      rejected_.fetch_add(1, std::memory_order_relaxed);
      if (share)
        giveBackShare(*share);
      return Admission();
    }
  } while (!queued_.compare_exchange_weak(queued, queued + 1, std::memory_order_relaxed));
  return Admission(this, share);
}

WorkPool::KeyShares::value_type* WorkPool::takeShare(std::string_view key) {
  const std::lock_guard lock(sharesMutex_);
  auto found = shares_.find(key);
  if (found == shares_.end())
    found = shares_.emplace(std::string(key), 0).first;
  // keyShare_ is at least 1, so a new entry passes and none stays behind at zero.
  if (found->second >= keyShare_)
    return nullptr;
  ++found->second;
  // Map nodes do not move, so the pointer stays good while other keys come and go.
  return &*found;
}

void WorkPool::giveBackShare(KeyShares::value_type& share) {
  const std::lock_guard lock(sharesMutex_);
  if (--share.second == 0)
    shares_.erase(shares_.find(share.first));
}

void WorkPool::enter() {
  queued_.fetch_add(1, std::memory_order_relaxed);
  hold();
}

void WorkPool::hold() {
  const std::lock_guard lock(mutex_);
  ++held_;
}

void WorkPool::finished() {
  const std::lock_guard lock(mutex_);
  if (--held_ == 0)
    idle_.notify_all();
}

Error WorkPool::drain(Deadline deadline) {
  std::unique_lock lock(mutex_);
  const auto idle = [this] { return held_ == 0; };
  if (deadline == kNoDeadline) {
    idle_.wait(lock, idle);
    return {};
  }
  // The predicate is tested once more at the deadline, so a pool idle by then counts as drained.
  if (!idle_.wait_until(lock, deadline, idle))
    return ErrDeadlineExceeded();
  return {};
}

void WorkPool::lowerThisThreadsPriority() {
  thread_local bool lowered = false;
  if (lowered)
    return;
  lowered = true;
  // On Linux the nice value belongs to the thread named by its id, not to the whole process.
  static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10));
}

}  // namespace quorvia::util
