#include "log/buffered_output.hpp"

#include <algorithm>

#include "log/sink.hpp"

namespace quorvia::log {
namespace {

// This thread's number for choosing a shard: handed out in turn at a thread's first line.
std::size_t threadNumber() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// The lines a dropped text held; text without a newline counts as one.
std::uint64_t linesIn(std::string_view text) {
  return std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace

BufferedOutput::BufferedOutput(int fd, Options options)
    : fd_(fd),
      options_(std::move(options)),
      shardCount_(std::clamp<std::size_t>(options_.shards, 1, kShards)) {
  // A report must come even when nothing is written through this output.
  if (options_.report)
    std::call_once(started_, [this] { startWriter(); });
}

BufferedOutput::~BufferedOutput() {
  {
    std::lock_guard lock(writerMutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable())
    writer_.join();
}

bool BufferedOutput::reserve(std::size_t bytes) {
  if (pendingBytes_.fetch_add(bytes) + bytes <= options_.maxPending)
    return true;
  pendingBytes_.fetch_sub(bytes);
  return false;
}

void BufferedOutput::write(std::string_view text) {
  if (text.empty())
    return;
  if (!reserve(text.size())) {
    droppedLines_.fetch_add(linesIn(text), std::memory_order_relaxed);
    return;
  }
  try {
    Shard& shard = shards_[threadNumber() % shardCount_];
    std::lock_guard lock(shard.mutex);
    shard.pending += text;
  } catch (...) {
    pendingBytes_.fetch_sub(text.size());
    throw;
  }
  handedOver();
}

void BufferedOutput::write(std::string_view head, Completion tail) {
  const std::size_t cost = head.size() + kCompletionBytes;
  if (!reserve(cost)) {
    droppedLines_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    Shard& shard = shards_[threadNumber() % shardCount_];
    std::lock_guard lock(shard.mutex);
    // The completion first: should the text not fit in memory, neither stays.
    shard.deferred.push_back({shard.pending.size() + head.size(), std::move(tail)});
    try {
      shard.pending += head;
    } catch (...) {
      shard.deferred.pop_back();
      throw;
    }
  } catch (...) {
    pendingBytes_.fetch_sub(cost);
    throw;
  }
  handedOver();
}

void BufferedOutput::handedOver() {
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

std::uint64_t BufferedOutput::droppedLines() const {
  return droppedLines_.load(std::memory_order_relaxed);
}

void BufferedOutput::takePending(std::string& batch, std::vector<Deferred>& deferred) {
  std::size_t taken = 0;
  for (std::size_t i = 0; i < shardCount_; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mutex);
    if (shard.pending.empty() && shard.deferred.empty())
      continue;
    const std::size_t base = batch.size();
    taken += shard.pending.size() + shard.deferred.size() * kCompletionBytes;
    if (batch.empty()) {
      batch.swap(shard.pending);
    } else {
      batch += shard.pending;
      shard.pending.clear();
    }
    for (Deferred& d : shard.deferred)
      deferred.push_back({base + d.offset, std::move(d.complete)});
    shard.deferred.clear();
  }
  pendingBytes_.fetch_sub(taken);
}

bool BufferedOutput::anyPending() {
  for (std::size_t i = 0; i < shardCount_; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mutex);
    if (!shard.pending.empty() || !shard.deferred.empty())
      return true;
  }
  return false;
}

void BufferedOutput::run() {
  using Clock = std::chrono::steady_clock;
  std::string batch;
  std::string rendered;
  std::vector<Deferred> deferred;
  auto nextReport = Clock::now() + options_.reportEvery;
  std::unique_lock lock(writerMutex_);
  for (;;) {
    if (!stopping_ && flushers_ == 0 && !anyPending()) {
      // Announced before the shards are looked at again: a caller that appends after that look
      // sees the flag and wakes the writer. (Set only when idle, since callers that see it take
      // the writer's lock.)
      writerAsleep_ = true;
      if (!anyPending()) {
        const auto awake = [this] { return !writerAsleep_ || stopping_ || flushers_ > 0; };
        if (options_.report)
          wake_.wait_until(lock, nextReport, awake);
        else
          wake_.wait(lock, awake);
      }
      writerAsleep_ = false;
    }
    const std::size_t pending = pendingBytes_.load();
    if (!stopping_ && flushers_ == 0 && pending > 0 && pending < kBatchBytes) {
      lingering_ = true;
      wake_.wait_for(lock, kLinger, [this] {
        return stopping_ || flushers_ > 0 || pendingBytes_.load() >= kBatchBytes;
      });
      lingering_ = false;
    }
    ++batchesStarted_;
    const bool stopping = stopping_;
    lock.unlock();
    if (options_.report && Clock::now() >= nextReport) {
      try {
        batch += options_.report();
      } catch (...) {
        // No memory for the report: the next one tells.
      }
      nextReport = Clock::now() + options_.reportEvery;
    }
    takePending(batch, deferred);
    if (deferred.empty()) {
      writeAll(fd_, batch);
    } else {
      rendered.clear();
      std::size_t at = 0;
      for (Deferred& d : deferred) {
        rendered.append(batch, at, d.offset - at);
        try {
          d.complete(rendered);
        } catch (...) {
          // Completions do not throw; should one, its line stays short rather than the writer
          // ending.
        }
        at = d.offset;
      }
      rendered.append(batch, at);
      writeAll(fd_, rendered);
    }
    batch.clear();
    deferred.clear();
    lock.lock();
    ++batchesDone_;
    written_.notify_all();
    if (stopping && !anyPending())
      return;  // stopping, and everything is written
  }
}

}  // namespace quorvia::log
