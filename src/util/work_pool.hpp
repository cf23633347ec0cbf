#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvia::util {

// A fixed set of threads for work that must not run on an I/O thread: calls that wait
// (database, cache, mail, files) go to the blocking pool, bcrypt to the CPU pool. An I/O
// coroutine awaits run() and resumes on its own thread when the work is done; an exception of
// the work is rethrown there.
//
// g++ 12 destroys some temporaries of a co_await expression twice: pass run() a named callable
// or a lambda that captures only by reference, never a temporary lambda holding owning values.
class WorkPool {
 public:
  // How the pool's threads are scheduled against the I/O threads.
  enum class Priority {
    normal,
    // Below the I/O threads (nice 10): work that keeps every core busy (bcrypt) then delays
    // the I/O threads' requests little, and still gets every core the I/O threads leave.
    background,
  };

  explicit WorkPool(std::size_t threads, Priority priority = Priority::normal)
      : background_(priority == Priority::background), pool_(threads == 0 ? 1 : threads) {}
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool() { join(); }

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await hop([&work] { work(); });
    } else {
      std::optional<R> result;
      co_await hop([&work, &result] { result.emplace(work()); });
      co_return std::move(*result);
    }
  }

  // Lets queued work finish, then ends the threads.
  void join() { pool_.join(); }

 private:
  // Runs step on the pool and completes on the awaiting coroutine's executor. step and what it
  // refers to live in the awaiting frame, which stays suspended until then.
  //
  // The pool thread counts as outstanding work of that executor until it has let go of it:
  // posting the completion wakes the caller's thread, which may finish its run() and destroy its
  // io_context while this thread is still inside the post (signalling the context's condition
  // variable). The tracked executor, destroyed only after the post, keeps run() going until then.
  template <class Step>
  auto hop(Step step) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(std::exception_ptr)>(
        [this, step](auto handler) {
          auto resumeOn = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked);
          boost::asio::post(pool_, [background = background_, step, resumeOn,
                                    handler = std::move(handler)]() mutable {
            if (background)
              lowerThisThreadsPriority();
            std::exception_ptr fault;
            try {
              step();
            } catch (...) {
              fault = std::current_exception();
            }
            boost::asio::post(resumeOn, [fault, handler = std::move(handler)]() mutable {
              std::move(handler)(fault);
            });
          });
        },
        boost::asio::use_awaitable);
  }

  // Once per thread: nice 10 for the calling thread alone (best effort).
  static void lowerThisThreadsPriority();

  bool background_;
  boost::asio::thread_pool pool_;
};

}  // namespace quorvia::util
