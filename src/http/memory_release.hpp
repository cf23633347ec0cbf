#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvia::http {

// Gives memory that the allocator keeps after frees back to the system, on a thread of its own
// and at most once per interval. glibc keeps freed blocks inside each thread's arena, so the
// buffers of a thousand connections that closed together would otherwise stay in the resident
// set for good; the server asks for a release after such a burst of closes.
class MemoryRelease {
 public:
  explicit MemoryRelease(std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // Asks for a release; cheap, callable from any thread. Requests within one interval of the
  // last release are served together once the interval has passed.
  void request();

 private:
  void run();

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::thread thread_;
};

// Releases what the allocator holds in free memory now (glibc's malloc_trim, and the
// sanitizers' allocators in their builds).
void releaseFreeMemory();

}  // namespace quorvia::http
