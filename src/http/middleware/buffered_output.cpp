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
  }
  wake_.notify_one();
}

void BufferedOutput::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = handedOver_;
  written_.wait(lock, [&] { return done_ >= target; });
}

std::uint64_t BufferedOutput::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BufferedOutput::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty())
      return;  // stopping, and everything is written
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
