#include "http/watched_stream.hpp"

namespace quorvia::http {

WatchedStream::WatchedStream(socket_type socket)
    : socket_(std::move(socket)), watch_(std::make_shared<Watch>(socket_.get_executor())) {
  watch_->socket = &socket_;
}

WatchedStream::~WatchedStream() {
  watch_->socket = nullptr;
  watch_->timer.cancel();
}

void WatchedStream::expires_at(util::Clock::time_point deadline) {
  watch_->deadline = deadline;
  // A later deadline waits for the timer to wake at the earlier one; only an earlier one moves
  // the timer.
  if (deadline < watch_->armedFor)
    arm(watch_);
}

void WatchedStream::cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void WatchedStream::arm(const std::shared_ptr<Watch>& watch) {
  watch->armedFor = watch->deadline;
  const unsigned generation = ++watch->generation;
  watch->timer.expires_at(watch->deadline);  // a wait still pending ends as aborted
  watch->timer.async_wait([watch, generation](const boost::system::error_code& ec) {
    // Aborted or superseded: moved to an earlier time (a newer wait is pending), or the stream
    // is gone.
    if (ec || generation != watch->generation || watch->socket == nullptr)
      return;
    watch->armedFor = util::Clock::time_point::max();
    if (watch->deadline == util::Clock::time_point::max())
      return;  // no deadline now; the next one set arms the timer again
    if (util::Clock::now() < watch->deadline) {
      arm(watch);  // the deadline moved on while the timer slept
      return;
    }
    boost::system::error_code ignored;
    watch->socket->close(ignored);
  });
}

}  // namespace quorvia::http
