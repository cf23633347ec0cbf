#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <vector>

namespace quorvia::http {

// The memory a connection's requests and replies use over and over (read buffers, header
// fields): blocks of a few sizes, kept in a small cache of the thread that gives them back and
// handed out again from the cache of the thread that asks, so that serving a request under load
// needs no malloc, and a connection can give its blocks back whenever it goes idle. Any thread
// may give a block back: a cache holds plain memory of its thread, freed when the thread ends.
// Other sizes come from operator new.
class RecycledBlocks {
 public:
  static void* allocate(std::size_t bytes) {
    const int size = sizeClass(bytes);
    Cache* const cached = cache();
    if (size >= 0 && cached) {
      auto& blocks = cached->blocks[static_cast<std::size_t>(size)];
      if (!blocks.empty()) {
        void* block = blocks.back();
        blocks.pop_back();
        return block;
      }
    }
    return ::operator new(size >= 0 ? kSizes[static_cast<std::size_t>(size)] : bytes);
  }

  static void deallocate(void* block, std::size_t bytes) noexcept {
    const int size = sizeClass(bytes);
    Cache* const cached = cache();
    if (size >= 0 && cached) {
      auto& blocks = cached->blocks[static_cast<std::size_t>(size)];
      if (blocks.size() < kCachedPerSize) {
        blocks.push_back(block);  // never reallocates: the room is reserved
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  // Header fields round up to one of the small sizes; a read buffer is the last.
  static constexpr std::array<std::size_t, 6> kSizes = {64,  128,  256,
                                                        512, 1024, std::size_t{16} * 1024};
  // About the requests of one thread that are busy at once under load; more blocks than that
  // would be memory held for nobody.
  static constexpr std::size_t kCachedPerSize = 64;

  // The size class that holds bytes: the smallest of the small sizes that fits, the read
  // buffer's size exactly, or -1 for none.
  static int sizeClass(std::size_t bytes) {
    for (std::size_t i = 0; i + 1 < kSizes.size(); ++i) {
      if (bytes <= kSizes[i])
        return static_cast<int>(i);
    }
    return bytes == kSizes.back() ? static_cast<int>(kSizes.size() - 1) : -1;
  }

  struct Cache {
    std::array<std::vector<void*>, kSizes.size()> blocks;
    bool& gone;
    explicit Cache(bool& goneFlag) : gone(goneFlag) {
      for (auto& list : blocks)
        list.reserve(kCachedPerSize);
    }
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache() {
      gone = true;
      for (auto& list : blocks) {
        for (void* block : list)
          ::operator delete(block);
      }
    }
  };

  // The thread's cache; null once the thread has destroyed it (objects destroyed after that, at
  // the end of the thread or process, use operator delete alone).
  static Cache* cache() {
    thread_local bool gone = false;
    thread_local Cache cache(gone);
    return gone ? nullptr : &cache;
  }
};

// An allocator over RecycledBlocks, for Beast's buffers and field containers.
template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;

  RecyclingAllocator() = default;
  template <class U>
  // NOLINTNEXTLINE(google-explicit-constructor): containers convert their allocator implicitly
  RecyclingAllocator(const RecyclingAllocator<U>& /*other*/) {}

  T* allocate(std::size_t n) { return static_cast<T*>(RecycledBlocks::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { RecycledBlocks::deallocate(p, n * sizeof(T)); }

  friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator&) { return true; }
};

}  // namespace quorvia::http
