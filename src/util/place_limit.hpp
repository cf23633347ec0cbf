#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace quorvia::util {

// A bound on work in progress that a pool's queue alone cannot bound, because the work comes
// back to the pool several times (a mail's attempts, with waits between them): a place is taken
// at the door, before anything is stored for the work, and given back when the work has ended.
// Safe from any thread.
class PlaceLimit {
 public:
  explicit PlaceLimit(std::size_t limit) : limit_(limit) {}
  PlaceLimit(const PlaceLimit&) = delete;
  PlaceLimit& operator=(const PlaceLimit&) = delete;

  class Place {
   public:
    Place() noexcept {}
    Place(Place&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class PlaceLimit;
    explicit Place(PlaceLimit* owner) : owner_(owner) {}
    void release() {
      if (owner_)
        std::exchange(owner_, nullptr)->taken_.fetch_sub(1, std::memory_order_relaxed);
    }
    PlaceLimit* owner_ = nullptr;
  };

  // A place, or none when every place is taken.
  Place take() {
    std::size_t taken = taken_.load(std::memory_order_relaxed);
    do {
      if (taken >= limit_)
        return Place();
    } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
    return Place(this);
  }

  std::size_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace quorvia::util
