#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace quorvia::http {

// The size of the block a connection reads a request into.
inline constexpr std::size_t kReadChunk = 16 * 1024;

// Hands out the blocks that connections read into from a small cache of the thread that asks,
// so that a connection can give its block back whenever it goes idle (an idle connection then
// holds no read buffer) and take one again when bytes arrive, without a malloc under load. Any
// thread may give a block back: the cache is plain memory of that thread, freed when it ends.
template <class T>
class ReadBlockAllocator {
 public:
  using value_type = T;

  ReadBlockAllocator() = default;
  template <class U>
  explicit ReadBlockAllocator(const ReadBlockAllocator<U>& /*other*/) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes == kReadChunk) {
      auto& blocks = cache();
      if (!blocks.empty()) {
        void* block = blocks.back();
        blocks.pop_back();
        return static_cast<T*>(block);
      }
    }
    return static_cast<T*>(::operator new(bytes));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) == kReadChunk) {
      auto& blocks = cache();
      if (blocks.size() < kCachedBlocks) {
        blocks.push_back(p);  // never reallocates: the room is reserved
        return;
      }
    }
    ::operator delete(p);
  }

  friend bool operator==(const ReadBlockAllocator&, const ReadBlockAllocator&) { return true; }

 private:
  // Enough for the connections of one thread that are busy at once under load; more idle
  // blocks than that would be memory held for nobody.
  static constexpr std::size_t kCachedBlocks = 64;

  struct Cache {
    std::vector<void*> blocks;
    Cache() { blocks.reserve(kCachedBlocks); }
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache() {
      for (void* block : blocks)
        ::operator delete(block);
    }
  };

  static std::vector<void*>& cache() {
    thread_local Cache cache;
    return cache.blocks;
  }
};

// A connection's read buffer.
using ReadBuffer = boost::beast::basic_flat_buffer<ReadBlockAllocator<char>>;

}  // namespace quorvia::http
