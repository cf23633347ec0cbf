#pragma once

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
// The writer gathers what comes in for up to kLinger (or until kBatchBytes wait) before it
// writes, so that a busy server makes one system call for many lines and wakes the writer
// once per batch, not once per line.
class BufferedOutput {
 public:
  static constexpr std::size_t kDefaultMaxPending = 8 << 20;
  static constexpr std::size_t kBatchBytes = 64 << 10;
  static constexpr std::chrono::microseconds kLinger{1000};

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
  void run();

  const int fd_;
  const std::size_t maxPending_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;     // text is pending or the writer should stop
  std::condition_variable written_;  // the writer finished a batch
  std::string pending_;
  std::uint64_t handedOver_ = 0;  // bytes accepted so far
  std::uint64_t done_ = 0;        // bytes written (or lost to a write error) so far
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool writerAsleep_ = false;  // the writer waits for text and nobody has woken it yet
  bool lingering_ = false;     // the writer waits for more text before it writes a batch
  int flushers_ = 0;           // callers of flush() waiting; the writer does not linger then
  std::thread writer_;         // started with the first text
};

}  // namespace quorvia::http::middleware
