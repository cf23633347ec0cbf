#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/interest.hpp"
#include "util/result.hpp"

namespace quorvia::util {

// The pool's queue already holds as many jobs as it may: the work was not taken.
const Error& ErrQueueFull();

// A fixed set of threads for work that must not run on an I/O thread: the calls that block
// (opening a database connection, cancelling a statement, the metrics' Redis INFO) go to the
// blocking pool, mail attempts to the mail pool, bcrypt to the CPU pool; statements and cache
// commands run on the I/O threads themselves. An I/O coroutine awaits run() or tryRun() and resumes
// on its own thread when the work is done; an exception of the work is rethrown there.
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

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // queueLimit bounds the jobs that wait for a thread (those running do not count); admit and
  // tryRun refuse work beyond it. keyShare bounds the places that the work of one key (a
  // client's address) holds at once, waiting or running, so that one client cannot take the
  // whole queue.
  explicit WorkPool(std::size_t threads, Priority priority = Priority::normal,
                    std::size_t queueLimit = kUnbounded, std::size_t keyShare = kUnbounded)
      : background_(priority == Priority::background),
        queueLimit_(queueLimit),
        keyShare_(std::max<std::size_t>(keyShare, 1)),
        pool_(threads == 0 ? 1 : threads) {}
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool() { join(); }

  // Runs work on the pool, however long the queue: for work that has to be done.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
    using R = std::invoke_result_t<F&>;
    enter();
    if constexpr (std::is_void_v<R>) {
      static_cast<void>(co_await hop([&work] { work(); }, nullptr));
    } else {
      std::optional<R> result;
      static_cast<void>(co_await hop([&work, &result] { result.emplace(work()); }, nullptr));
      co_return std::move(*result);
    }
  }

  // Places held per key, each entry there only while its count is above zero.
  using KeyShares = std::map<std::string, std::size_t, std::less<>>;

  // A place in the queue, taken at the door before the work that leads up to the pool's (a
  // lookup) and handed to tryRun with the work; given back when dropped unused. Taking places
  // rather than looking at the queue's length keeps a burst of requests that all find it short
  // from all going ahead. A place taken for a key also counts against the key's share until the
  // Admission ends (tryRun keeps it until the work is done).
  class Admission {
   public:
    Admission() noexcept {}
    Admission(Admission&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)),
          owner_(std::exchange(other.owner_, nullptr)),
          share_(std::exchange(other.share_, nullptr)) {}
    Admission& operator=(Admission&& other) noexcept {
      if (this != &other) {
        release();
        releaseShare();
        pool_ = std::exchange(other.pool_, nullptr);
        owner_ = std::exchange(other.owner_, nullptr);
        share_ = std::exchange(other.share_, nullptr);
      }
      return *this;
    }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() {
      release();
      releaseShare();
    }
    // Whether this holds a place.
    explicit operator bool() const { return pool_ != nullptr; }

   private:
    friend class WorkPool;
    Admission(WorkPool* pool, KeyShares::value_type* share)
        : pool_(pool), owner_(share ? pool : nullptr), share_(share) {}
    void release() {
      if (pool_)
        std::exchange(pool_, nullptr)->started();
    }
    void releaseShare() {
      if (share_)
        std::exchange(owner_, nullptr)->giveBackShare(*std::exchange(share_, nullptr));
    }
    WorkPool* pool_ = nullptr;   // while it holds the queue place
    WorkPool* owner_ = nullptr;  // while it holds a part of share_
    KeyShares::value_type* share_ = nullptr;
  };

  // A place in the queue, or none (counted as a refusal) when the queue is full or, for a
  // non-empty key, the key holds its whole share already.
  Admission admit(std::string_view key = {});

  // Runs work on the pool unless it is not wanted: refused at once with ErrQueueFull when the
  // queue is full (unless place holds a place taken before), and skipped, never started, when
  // by the time a thread is free for it the interest is lost (ErrDeadlineExceeded past its
  // deadline, ErrClientGone once its client went away).
  template <class F>
  boost::asio::awaitable<Result<std::invoke_result_t<F&>>> tryRun(F work, Interest interest,
                                                                  Admission place = {}) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "tryRun's work gives a value");
    if (!place)
      place = admit();
    if (!place)
      co_return ErrQueueFull();
    place.pool_ = nullptr;  // the job holds the place now, until a thread takes it; place keeps
                            // its part of the key's share until the work is done
    hold();
    std::optional<R> result;
    const Error skipped = co_await hop([&work, &result] { result.emplace(work()); }, &interest);
    if (skipped)
      co_return skipped;
    co_return std::move(*result);
  }

  // Jobs waiting for a thread, places taken for jobs on their way included.
  std::size_t queueLength() const { return queued_.load(std::memory_order_relaxed); }
  // Jobs refused because the queue was full, since the start.
  std::uint64_t rejectedCount() const { return rejected_.load(std::memory_order_relaxed); }

  // Waits until the pool holds no job: every one queued or running has finished and let go of
  // the executor of the coroutine it resumes, so that executor's io_context may be destroyed.
  // ErrDeadlineExceeded when the deadline comes first. Shutdown calls it before the I/O threads'
  // contexts are destroyed; the contexts must keep running until it returns, as the last jobs
  // complete on them.
  Error drain(Deadline deadline);

  // Lets queued work finish, then ends the threads.
  void join() { pool_.join(); }

 private:
  // A job for run(): counted as queued (never refused).
  void enter();
  // A job is handed to the pool's threads: drain() waits for it from now on.
  void hold();
  // A job (or a place kept for one) has left the queue.
  void started() { queued_.fetch_sub(1, std::memory_order_relaxed); }
  // A job has finished and holds nothing of its caller any more.
  void finished();
  // One more place of key's share, or null when it holds them all; one less.
  KeyShares::value_type* takeShare(std::string_view key);
  void giveBackShare(KeyShares::value_type& share);

  // Runs step on the pool and completes on the awaiting coroutine's executor, with no error, or
  // with the reason it skipped step when interest (if any) was lost by the time a thread took
  // it. step and what it refers to live in the awaiting frame, which stays suspended until then.
  //
  // The pool thread hands everything of the caller's over with the completion (the exception
  // too, so that it dies on the thread that caught it), except for one tracked executor that
  // counts as outstanding work of the caller's io_context until the thread has left the post:
  // posting wakes the caller's thread, which may run the completion, finish its run() and
  // destroy its io_context while this thread is still inside the post (signalling the context's
  // condition variable). That keeps a context that ends by running out of work alive long
  // enough; one that is stopped (io_context::stop) ends regardless, which is why shutdown
  // drains the pools before it stops and destroys the I/O contexts.
  template <class Step>
  auto hop(Step step, const Interest* interest) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(std::exception_ptr, Error)>(
        [this, step, interest](auto handler) {
          using Tracked =
              decltype(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                           boost::asio::execution::outstanding_work.tracked));
          std::optional<Tracked> resumeOn(
              boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked));
          boost::asio::post(pool_, [this, step, interest, resumeOn = std::move(resumeOn),
                                    handler = std::move(handler)]() mutable {
            started();
            if (background_)
              lowerThisThreadsPriority();
            std::exception_ptr fault;
            Error skipped = interest ? interest->lost() : Error();
            if (!skipped) {
              try {
                step();
              } catch (...) {
                fault = std::current_exception();
              }
            }
            boost::asio::post(*resumeOn, [fault = std::move(fault), skipped = std::move(skipped),
                                          handler = std::move(handler)]() mutable {
              std::move(handler)(std::move(fault), std::move(skipped));
            });
            resumeOn.reset();
            finished();
          });
        },
        boost::asio::use_awaitable);
  }

  // Once per thread: nice 10 for the calling thread alone (best effort).
  static void lowerThisThreadsPriority();

  const bool background_;
  const std::size_t queueLimit_;
  const std::size_t keyShare_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> rejected_{0};

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t held_ = 0;  // guarded by mutex_: jobs entered and not yet finished

  std::mutex sharesMutex_;
  KeyShares shares_;  // guarded by sharesMutex_; bounded by the places taken

  boost::asio::thread_pool pool_;
};

}  // namespace quorvia::util
