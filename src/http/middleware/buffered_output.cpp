#include "http/middleware/buffered_output.hpp"

#include "log/sink.hpp"

namespace quorvia::http::middleware {

namespace {

// This thread's shard: handed out in turn at a thread's first line.
std::size_t shardOfThisThread() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed);
  return shard % BufferedOutput::kShards;
}

}  // namespace

BufferedOutput::BufferedOutput(int fd, std::size_t maxPending) : fd_(fd), maxPending_(maxPending) {}

BufferedOutput::~BufferedOutput() {
  {
    std::lock_guard lock(writerMutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable())
    writer_.join();
}

void BufferedOutput::write(std::string_view text) {
  if (pendingBytes_.fetch_add(text.size()) + text.size() > maxPending_) {
    pendingBytes_.fetch_sub(text.size());
    dropped_.fetch_add(text.size(), std::memory_order_relaxed);
    return;
  }
  {
    Shard& shard = shards_[shardOfThisThread()];
    std::lock_guard lock(shard.mutex);
    shard.pending += text;
  }
  std::call_once(started_, [this] { startWriter(); });
  // Only a sleeping writer, or one lingering over a full batch, needs the wake-up (a system
  // call); otherwise it finds the text when it next looks.
  if (writerAsleep_.load() ||
      (lingering_.load() && pendingBytes_.load(std::memory_order_relaxed) >= kBatchBytes))
    wakeWriter();
}

void BufferedOutput::startWriter() {
  std::lock_guard lock(writerMutex_);
  writer_ = std::thread([this] { run(); });
}

void BufferedOutput::wakeWriter() {
  {
    std::lock_guard lock(writerMutex_);
    writerAsleep_ = false;
    lingering_ = false;
  }
  wake_.notify_one();
}

void BufferedOutput::flush() {
  std::unique_lock lock(writerMutex_);
  if (!writer_.joinable())
    return;  // nothing was ever handed over
  // The next batch the writer starts takes everything handed over before now.
  const std::uint64_t target = batchesStarted_ + 1;
  ++flushers_;
  writerAsleep_ = false;
  lingering_ = false;
  wake_.notify_one();
  written_.wait(lock, [&] { return batchesDone_ >= target; });
  --flushers_;
}

std::uint64_t BufferedOutput::dropped() const {
  return dropped_.load(std::memory_order_relaxed);
}

void BufferedOutput::takePending(std::string& batch) {
  const std::size_t before = batch.size();
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    if (shard.pending.empty())
      continue;
    if (batch.empty()) {
      batch.swap(shard.pending);
    } else {
      batch += shard.pending;
      shard.pending.clear();
    }
  }
  pendingBytes_.fetch_sub(batch.size() - before);
}

bool BufferedOutput::anyPending() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    if (!shard.pending.empty())
      return true;
  }
  return false;
}

void BufferedOutput::run() {
  std::string batch;
  std::unique_lock lock(writerMutex_);
  for (;;) {
    if (!stopping_ && flushers_ == 0 && !anyPending()) {
      // Announced before the shards are looked at again: a caller that appends after that look
      // sees the flag and wakes the writer. (Set only when idle, since callers that see it take
      // the writer's lock.)
      writerAsleep_ = true;
      if (!anyPending())
        wake_.wait(lock, [this] { return !writerAsleep_ || stopping_ || flushers_ > 0; });
      writerAsleep_ = false;
    }
    if (!stopping_ && flushers_ == 0 && pendingBytes_.load() < kBatchBytes) {
      lingering_ = true;
      wake_.wait_for(lock, kLinger, [this] {
        return stopping_ || flushers_ > 0 || pendingBytes_.load() >= kBatchBytes;
      });
      lingering_ = false;
    }
    ++batchesStarted_;
    const bool stopping = stopping_;
    lock.unlock();
    takePending(batch);
    if (!batch.empty())
      log::writeAll(fd_, batch);
    batch.clear();
    lock.lock();
    ++batchesDone_;
    written_.notify_all();
    if (stopping && !anyPending())
      return;  // stopping, and everything is written
  }
}

}  // namespace quorvia::http::middleware
