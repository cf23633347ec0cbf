#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvia::log {

struct BufferedOutputOptions {
  // More than this many bytes waiting: new lines are dropped and counted rather than held
  // without bound.
  std::size_t maxPending = std::size_t{8} << 20;
  // Called on the writer thread at most once per reportEvery (also while no text comes in);
  // the text it gives back is written ahead of the next batch, outside the limit, so a report
  // about dropped lines is never dropped itself.
  std::function<std::string()> report = {};
  std::chrono::milliseconds reportEvery{1000};
  // How many shards callers append to (1 to kShards): more let many threads hand lines over
  // without queuing on one lock; with one, lines keep the order they were handed over in across
  // threads too, so that a line written after another thread's stays after it.
  std::size_t shards = 32;  // BufferedOutput::kShards
};

// Lines for a file descriptor, written by one thread of its own, so that callers (I/O threads)
// only append to memory and never wait for the descriptor: a reader that stops reading a pipe
// stalls the writer thread, never a caller.
//
// Guarantees: every line handed over arrives whole (lines of several callers never mix), each
// thread's lines arrive in the order it handed them over, and a line is either written or
// counted in droppedLines(). Lines of different threads may be reordered among each other,
// unless there is only one shard (see Options::shards).
//
// Callers append to one of several shards (a thread always to the same one), so that I/O
// threads writing a line per request do not queue on one lock; a caller holds a shard's lock
// only to append to memory. The writer gathers what comes
// in for up to kLinger (or until kBatchBytes wait) before it takes every shard's text and
// writes it, so that a busy server makes one system call for many lines and wakes the writer
// once per batch, not once per line.
class BufferedOutput {
 public:
  using Options = BufferedOutputOptions;
  // Appends the end of a line on the writer thread: work too costly for the caller's thread
  // (naming the frames of a stack trace). Must not throw.
  using Completion = std::function<void(std::string& out)>;

  static constexpr std::size_t kBatchBytes = 64 << 10;
  static constexpr std::chrono::microseconds kLinger{1000};
  static constexpr std::size_t kShards = 32;
  // What a pending completion counts toward maxPending: about what it holds.
  static constexpr std::size_t kCompletionBytes = 1024;

  explicit BufferedOutput(int fd, Options options = {});
  // Writes what is pending, then stops the writer thread.
  ~BufferedOutput();
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  // Hands whole lines over. Safe from any thread; never waits for the descriptor. Without memory
  // for the text it throws and hands nothing over.
  void write(std::string_view text);
  // Hands one line over whose end, after head, the writer thread appends.
  void write(std::string_view head, Completion tail);

  // Waits until everything handed over before the call has been written.
  void flush();

  // Lines dropped because too much was pending.
  std::uint64_t droppedLines() const;

 private:
  struct Deferred {
    std::size_t offset;  // where in the text the completion's output goes
    Completion complete;
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::string pending;
    std::vector<Deferred> deferred;
  };

  // Counts bytes as pending unless that would pass the limit.
  bool reserve(std::size_t bytes);
  void handedOver();
  void startWriter();
  void wakeWriter();
  // Moves every shard's text and completions to the end of batch and deferred.
  void takePending(std::string& batch, std::vector<Deferred>& deferred);
  bool anyPending();
  void run();

  const int fd_;
  const Options options_;
  const std::size_t shardCount_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> pendingBytes_{0};  // in the shards, not yet taken by the writer
  std::atomic<std::uint64_t> droppedLines_{0};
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
  std::thread writer_;  // started with the first text, or at once when there is a report
};

}  // namespace quorvia::log
