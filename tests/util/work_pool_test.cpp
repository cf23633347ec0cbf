#include "util/work_pool.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::util {
namespace {

using namespace std::chrono_literals;

// Holds the pool's threads in a job until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until count jobs are held at the gate.
  bool holds(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// An I/O thread as the server has one: its context runs until the test stops it.
class IoThread {
 public:
  IoThread() : thread_([this] { io_.run(); }) {}
  ~IoThread() { stop(); }
  boost::asio::io_context& io() { return io_; }
  // Spawns the coroutine that make gives on this thread.
  void spawn(std::function<boost::asio::awaitable<void>()> make) {
    boost::asio::co_spawn(io_, std::move(make), boost::asio::detached);
  }
  void stop() {
    io_.stop();
    if (thread_.joinable())
      thread_.join();
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_{
      io_.get_executor()};
  std::thread thread_;
};

// Polls until done() holds; false after 10 seconds.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Work runs on a pool thread; the awaiting coroutine resumes on its own I/O thread with the
// result, or with the exception the work threw.
TEST(WorkPool, RunsWorkAwayFromTheCallerAndResumesItThere) {
  WorkPool pool(2);
  boost::asio::io_context io;
  std::thread::id ioThread;
  std::thread::id workThread;
  std::thread::id resumedOn;
  int value = 0;
  std::string fault;
  std::size_t sizeSeen = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        value = co_await pool.run([&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        resumedOn = std::this_thread::get_id();
        // Owning captures must survive the trip (a named callable, as the pool asks).
        auto shared = std::make_shared<std::string>(1000, 'x');
        const auto sized = [shared] { return shared->size(); };
        sizeSeen = co_await pool.run(sized);
        try {
          co_await pool.run([]() -> int { throw std::runtime_error("broken"); });
        } catch (const std::runtime_error& e) {
          fault = e.what();
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumedOn, ioThread);
  EXPECT_EQ(fault, "broken");
  EXPECT_EQ(sizeSeen, 1000u);
}

// Several I/O threads, each with many coroutines awaiting the pool at once, as the server's
// threads do. Every result and fault comes back to the coroutine that asked, on its own thread,
// and an I/O context may end right after its last completion although the pool thread that
// posted it has not yet returned.
TEST(WorkPool, ServesManyIoThreadsAtOnce) {
  WorkPool pool(3);
  constexpr int kIoThreads = 4;
  constexpr int kCoroutines = 20;
  constexpr int kRounds = 5;
  std::atomic<int> wrong{0};
  std::atomic<int> completed{0};
  std::vector<std::thread> ioThreads;
  for (int t = 0; t < kIoThreads; ++t) {
    ioThreads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        boost::asio::io_context io;  // a fresh context per round, destroyed right after run()
        const auto self = std::this_thread::get_id();
        for (int c = 0; c < kCoroutines; ++c) {
          boost::asio::co_spawn(
              io,
              [&, c]() -> boost::asio::awaitable<void> {
                const int want = t * 1000 + c;
                const int got = co_await pool.run([want] { return want; });
                if (got != want || std::this_thread::get_id() != self)
                  ++wrong;
                try {
                  co_await pool.run([c]() -> int { throw std::runtime_error(std::to_string(c)); });
                  ++wrong;
                } catch (const std::runtime_error& e) {
                  if (e.what() != std::to_string(c))
                    ++wrong;
                }
                ++completed;
              },
              boost::asio::detached);
        }
        io.run();
      }
    });
  }
  for (auto& thread : ioThreads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(completed.load(), kIoThreads * kRounds * kCoroutines);
}

// A bounded queue refuses at once what does not fit, and counts it; jobs that run do not count
// as queued.
TEST(WorkPool, RefusesWorkBeyondItsQueueAndCountsTheRefusals) {
  WorkPool pool(1, WorkPool::Priority::normal, 2);
  Gate gate;
  IoThread thread;
  std::vector<std::optional<Result<int>>> outcomes(4);
  std::atomic<int> done{0};
  const auto held = [&gate] {
    gate.pass();
    return 7;
  };
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // The first job takes the thread; the next two wait, the fourth finds the queue full.
    if (i == 1) {
      ASSERT_TRUE(gate.holds(1));
    }
    thread.spawn([&, i]() -> boost::asio::awaitable<void> {
      outcomes[i] = co_await pool.tryRun(held, Interest{});
      ++done;
    });
    if (i == 3) {
      ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    }
  }
  ASSERT_TRUE(outcomes[3].has_value());
  EXPECT_TRUE(is(outcomes[3]->error(), ErrQueueFull()));
  EXPECT_EQ(pool.queueLength(), 2u);
  EXPECT_EQ(pool.rejectedCount(), 1u);
  // The door refuses too while the queue is full, and counts.
  EXPECT_FALSE(pool.admit());
  EXPECT_EQ(pool.rejectedCount(), 2u);

  gate.open();
  ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(outcomes[i].has_value() && outcomes[i]->ok()) << i;
    EXPECT_EQ(outcomes[i]->value(), 7);
  }
  EXPECT_EQ(pool.queueLength(), 0u);

  // Places taken at the door fill the queue as jobs do; one dropped unused is given back, and
  // work handed over with its place is not refused although the queue is full.
  {
    WorkPool::Admission first = pool.admit();
    WorkPool::Admission second = pool.admit();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(pool.queueLength(), 2u);
    EXPECT_FALSE(pool.admit());
    EXPECT_EQ(pool.rejectedCount(), 3u);
    std::optional<Result<int>> withPlace;
    std::atomic<bool> ran{false};
    thread.spawn([&]() -> boost::asio::awaitable<void> {
      withPlace = co_await pool.tryRun([] { return 8; }, Interest{}, std::move(first));
      ran = true;
    });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    ASSERT_TRUE(withPlace->ok()) << withPlace->error().text();
    EXPECT_EQ(withPlace->value(), 8);
    EXPECT_EQ(pool.queueLength(), 1u);
  }
  EXPECT_EQ(pool.queueLength(), 0u);
  EXPECT_TRUE(pool.admit());
  EXPECT_EQ(pool.rejectedCount(), 3u);
}

// One key holds at most its share of places, a job of its counted until the work is done, while
// other keys and keyless work find the places it leaves.
TEST(WorkPool, OneKeyHoldsNoMoreThanItsShare) {
  WorkPool pool(1, WorkPool::Priority::normal, 8, 2);
  Gate gate;
  IoThread thread;
  std::atomic<int> done{0};
  const auto held = [&gate] {
    gate.pass();
    return 1;
  };
  // A running job of key "a" and a place taken for it: its share is used up.
  thread.spawn([&]() -> boost::asio::awaitable<void> {
    static_cast<void>(co_await pool.tryRun(held, Interest{}, pool.admit("a")));
    ++done;
  });
  ASSERT_TRUE(gate.holds(1));
  EXPECT_EQ(pool.queueLength(), 0u);
  std::optional<WorkPool::Admission> second(pool.admit("a"));
  ASSERT_TRUE(*second);
  EXPECT_FALSE(pool.admit("a"));
  EXPECT_EQ(pool.rejectedCount(), 1u);
  {
    WorkPool::Admission b1 = pool.admit("b");
    WorkPool::Admission b2 = pool.admit("b");
    WorkPool::Admission keyless = pool.admit();
    EXPECT_TRUE(b1 && b2 && keyless);
    EXPECT_FALSE(pool.admit("b"));
  }
  // A place given back unused is the key's again; so is the running job's, once it is done.
  second.reset();
  EXPECT_TRUE(pool.admit("a"));
  WorkPool::Admission again = pool.admit("a");
  EXPECT_TRUE(again);
  EXPECT_FALSE(pool.admit("a"));
  gate.open();
  ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
  EXPECT_TRUE(pool.admit("a"));
  // A full queue refuses a key with room in its share, and takes nothing of that share.
  std::vector<WorkPool::Admission> filling;
  for (int i = 0; i < 7; ++i)
    filling.push_back(pool.admit());
  EXPECT_EQ(pool.queueLength(), 8u);
  EXPECT_FALSE(pool.admit("c"));
  filling.clear();
  EXPECT_TRUE(pool.admit("c") && pool.admit("c"));
}

// Work that waited in the queue is not started when nobody wants it any more: its deadline
// passed or its client went away while it waited.
TEST(WorkPool, SkipsQueuedWorkThatIsNoLongerWanted) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadlineIn;  // from the submission; 0: none
    bool clientLeaves;
    const Error* skippedWith;  // null: the work runs
  };
  const Case cases[] = {
      {"deadline passes while queued", 20ms, false, &ErrDeadlineExceeded()},
      {"client leaves while queued", 0ms, true, &ErrClientGone()},
      {"still wanted", 10s, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkPool pool(1, WorkPool::Priority::normal, 4);
    Gate gate;
    IoThread thread;
    // The request's connection: the client's end goes away by being closed.
    int connection[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);
    std::atomic<bool> ran{false};
    std::atomic<bool> done{false};
    std::optional<Result<int>> outcome;
    const auto held = [&gate] {
      gate.pass();
      return 0;
    };
    const auto wanted = [&ran] {
      ran = true;
      return 1;
    };
    thread.spawn([&]() -> boost::asio::awaitable<void> {
      static_cast<void>(co_await pool.tryRun(held, Interest{}));
    });
    ASSERT_TRUE(gate.holds(1));
    Interest interest;
    if (c.deadlineIn > 0ms)
      interest.deadline = Clock::now() + c.deadlineIn;
    interest.clientSocket = connection[0];
    thread.spawn([&]() -> boost::asio::awaitable<void> {
      outcome = co_await pool.tryRun(wanted, interest);
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return pool.queueLength() == 1; }));
    if (c.clientLeaves) {
      ::close(connection[1]);
      connection[1] = -1;
    }
    if (c.skippedWith == &ErrDeadlineExceeded())
      std::this_thread::sleep_until(interest.deadline + 5ms);
    gate.open();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    ASSERT_TRUE(outcome.has_value());
    if (c.skippedWith) {
      EXPECT_FALSE(ran.load());
      EXPECT_TRUE(is(outcome->error(), *c.skippedWith)) << outcome->error().text();
    } else {
      EXPECT_TRUE(ran.load());
      ASSERT_TRUE(outcome->ok()) << outcome->error().text();
    }
    EXPECT_EQ(pool.rejectedCount(), 0u);
    for (const int end : connection) {
      if (end >= 0)
        ::close(end);
    }
  }
}

// Shutdown's order: once every request is answered, drain() returns only when no pool thread
// holds on to an I/O context any more, so the contexts may then be stopped and destroyed at
// once. (Stopped without the drain, a context can be freed while a pool thread still posts to
// it or releases its executor: AddressSanitizer reports that as a use after free.) A job that
// does not finish in time makes drain give up at its deadline.
TEST(WorkPool, DrainLetsTheIoContextsBeDestroyedRightAfterTheLastCompletion) {
  WorkPool pool(3);
  constexpr int kRounds = 200;
  constexpr int kCoroutines = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto thread = std::make_unique<IoThread>();
    std::atomic<int> completed{0};
    std::promise<void> allDone;
    for (int c = 0; c < kCoroutines; ++c) {
      thread->spawn([&pool, &completed, &allDone, c]() -> boost::asio::awaitable<void> {
        const auto work = [c] { return c; };
        static_cast<void>(co_await pool.run(work));
        try {
          const auto fails = []() -> int { throw std::runtime_error("broken"); };
          static_cast<void>(co_await pool.run(fails));
        } catch (const std::runtime_error&) {
        }
        if (++completed == kCoroutines)
          allDone.set_value();
      });
    }
    allDone.get_future().wait();
    ASSERT_FALSE(pool.drain(Clock::now() + 10s));
    thread.reset();  // stops the context and destroys it at once, as the server does
  }

  Gate gate;
  IoThread thread;
  const auto held = [&gate] { gate.pass(); };
  thread.spawn([&]() -> boost::asio::awaitable<void> { co_await pool.run(held); });
  ASSERT_TRUE(gate.holds(1));
  const auto asked = Clock::now();
  EXPECT_TRUE(is(pool.drain(asked + 50ms), ErrDeadlineExceeded()));
  EXPECT_GE(Clock::now() - asked, 50ms);
  gate.open();
  EXPECT_FALSE(pool.drain(Clock::now() + 10s));
}

}  // namespace
}  // namespace quorvia::util
