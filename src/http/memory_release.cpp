#include "http/memory_release.hpp"

#include <malloc.h>

// Present only when a sanitizer's allocator replaces malloc; malloc_trim does not reach it.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace quorvia::http {

void releaseFreeMemory() {
  if (__sanitizer_purge_allocator != nullptr)
    __sanitizer_purge_allocator();
  malloc_trim(0);
}

MemoryRelease::MemoryRelease(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { run(); }) {}

MemoryRelease::~MemoryRelease() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MemoryRelease::request() {
  {
    std::lock_guard lock(mutex_);
    if (requested_)
      return;
    requested_ = true;
  }
  wake_.notify_all();
}

void MemoryRelease::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_)
      return;
    requested_ = false;
    lock.unlock();
    releaseFreeMemory();
    lock.lock();
    // The interval before the next release, unless the process is stopping.
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; }))
      return;
  }
}

}  // namespace quorvia::http
