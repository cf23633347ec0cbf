#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvia::http::middleware {

// Text for a file descriptor, written by one thread of its own, so that callers (I/O threads)
// only append to memory and never wait for the descriptor. When the descriptor is slower than
// the callers and more than maxPending bytes wait, new text is dropped and counted rather than
// held without bound.
//
// Callers append to one of several shards (a thread always to the same one), so that I/O
// threads writing a line per request do not queue on one lock. The writer gathers what comes
// in for up to kLinger (or until kBatchBytes wait) before it takes every shard's text and
// writes it, so that a busy server makes one system call for many lines and wakes the writer
// once per batch, not once per line. Each thread's lines keep their order.
class BufferedOutput {
 public:
  static constexpr std::size_t kDefaultMaxPending = 8 << 20;
  static constexpr std::size_t kBatchBytes = 64 << 10;
  static constexpr std::chrono::microseconds kLinger{1000};
  static constexpr std::size_t kShards = 32;

  explicit BufferedOutput(int fd, std::size_t maxPending = kDefaultMaxPending);
  // Writes what is pending, then stops the writer thread.
  ~BufferedOutput();
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  // Hands text over (whole lines, so that lines of several callers never mix). Safe from any
  // thread.
  void write(std::string_view text);

  // Waits until everything handed over before the call has been written.
  void flush();

  // Bytes dropped because too much was pending.
  std::uint64_t dropped() const;

 private:
  struct alignas(64) Shard {
    std::mutex mutex;
    std::string pending;
  };

  void startWriter();
  void wakeWriter();
  // Moves every shard's text to the end of batch.
  void takePending(std::string& batch);
  bool anyPending();
  void run();

  const int fd_;
  const std::size_t maxPending_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> pendingBytes_{0};  // in the shards, not yet taken by the writer
  std::atomic<std::uint64_t> dropped_{0};
  // The writer waits for text, or lingers over a batch that is not full yet: a caller that
  // sees it set wakes it (the batch then goes out at once only when full).
  std::atomic<bool> writerAsleep_{false};
  std::atomic<bool> lingering_{false};

  std::mutex writerMutex_;           // guards what follows
  std::condition_variable wake_;     // text is pending or the writer should stop
  std::condition_variable written_;  // the writer finished a batch
  std::uint64_t batchesStarted_ = 0;
  std::uint64_t batchesDone_ = 0;
  bool stopping_ = false;
  int flushers_ = 0;  // callers of flush() waiting; the writer does not linger then
  std::once_flag started_;
  std::thread writer_;  // started with the first text
};

}  // namespace quorvia::http::middleware
