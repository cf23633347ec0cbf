#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvia::http {

// One budget for the bytes that requests hold while they arrive (the read buffer with the
// header so far, the body so far), shared by every connection of the process. Each connection
// may hold a megabyte of header and one of body before its request is complete, and a few
// thousand slow or stalled clients would otherwise hold gigabytes between them. When a request
// would take the sum past the budget, the request that holds the most is shed instead: it is
// refused and its connection closed, and its bytes count as free at once (its thread frees
// them a moment later). Requests that arrive whole in their first read are never counted.
class UnfinishedRequests {
 public:
  explicit UnfinishedRequests(std::size_t budget) : budget_(budget) {}
  UnfinishedRequests(const UnfinishedRequests&) = delete;
  UnfinishedRequests& operator=(const UnfinishedRequests&) = delete;

  // What one connection's request holds while it arrives. Used by the connection's thread; the
  // budget may shed it from any thread.
  class Holding {
   public:
    // Counts into requests, or nothing when it is null. socket, when not -1, is the
    // connection's descriptor: shedding shuts its reading side, so that a read waiting on a
    // client that sends nothing ends at once. It must stay open until the holding is released.
    Holding(UnfinishedRequests* requests, int socket) : requests_(requests), socket_(socket) {}
    ~Holding() { release(); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

    // The request now holds bytes in all; false when it is shed instead (now or before).
    bool hold(std::size_t bytes);
    // The request has arrived whole, or its connection ends: it holds nothing any more.
    void release();
    // Whether the budget shed this request; its connection then refuses it and closes.
    bool shed() const { return shed_.load(std::memory_order_acquire); }

   private:
    friend class UnfinishedRequests;
    UnfinishedRequests* const requests_;
    const int socket_;
    std::size_t bytes_ = 0;            // guarded by requests_->mutex_
    std::size_t index_ = 0;            // guarded: its place in requests_->holdings_
    std::atomic<bool> listed_{false};  // written under requests_->mutex_
    std::atomic<bool> shed_{false};
  };

  std::size_t heldBytes() const;
  std::uint64_t shedCount() const { return shed_.load(std::memory_order_relaxed); }

 private:
  bool hold(Holding& holding, std::size_t bytes);
  void release(Holding& holding);
  void unlist(Holding& holding);  // with mutex_ held

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;            // guarded by mutex_: the sum over holdings_
  std::vector<Holding*> holdings_;  // guarded by mutex_: those that hold bytes now
  std::atomic<std::uint64_t> shed_{0};
};

}  // namespace quorvia::http
