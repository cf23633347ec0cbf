#include "http/middleware/buffered_output.hpp"

#include "log/sink.hpp"

namespace quorvia::http::middleware {

BufferedOutput::BufferedOutput(int fd, std::size_t maxPending) : fd_(fd), maxPending_(maxPending) {}

BufferedOutput::~BufferedOutput() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable())
    writer_.join();
}

void BufferedOutput::write(std::string_view text) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() + text.size() > maxPending_) {
      dropped_ += text.size();
      return;
    }
    pending_ += text;
    handedOver_ += text.size();
    if (!writer_.joinable())
      writer_ = std::thread([this] { run(); });
    // Only a sleeping writer, or one lingering over a full batch, needs the wake-up (a system
    // call); otherwise it finds the text when it next looks.
    if (writerAsleep_ || (lingering_ && pending_.size() >= kBatchBytes)) {
      writerAsleep_ = false;
      lingering_ = false;
      wake = true;
    }
  }
  if (wake)
    wake_.notify_one();
}

void BufferedOutput::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = handedOver_;
  if (done_ >= target)
    return;
  ++flushers_;
  writerAsleep_ = false;
  lingering_ = false;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
  --flushers_;
}

std::uint64_t BufferedOutput::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BufferedOutput::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopping_ && pending_.empty()) {
      writerAsleep_ = true;
      wake_.wait(lock);
    }
    writerAsleep_ = false;
    if (pending_.empty())
      return;  // stopping, and everything is written
    if (!stopping_ && flushers_ == 0 && pending_.size() < kBatchBytes) {
      lingering_ = true;
      wake_.wait_for(lock, kLinger, [this] {
        return stopping_ || flushers_ > 0 || pending_.size() >= kBatchBytes;
      });
      lingering_ = false;
    }
    batch.swap(pending_);
    lock.unlock();
    log::writeAll(fd_, batch);
    lock.lock();
    done_ += batch.size();
    batch.clear();
    written_.notify_all();
  }
}

}  // namespace quorvia::http::middleware
