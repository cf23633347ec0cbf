#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace quorvia::util {

// A fixed set of threads for work that must not run on an I/O thread: calls that wait
// (database, cache, mail, files) go to the blocking pool, bcrypt to the CPU pool. An I/O
// coroutine awaits run() and resumes on its own thread when the work is done.
class WorkPool {
 public:
  explicit WorkPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool() { join(); }

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F work) {
    using R = std::invoke_result_t<F>;
    co_return co_await boost::asio::co_spawn(
        pool_.get_executor(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
        boost::asio::use_awaitable);
  }

  // Lets queued work finish, then ends the threads.
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace quorvia::util
