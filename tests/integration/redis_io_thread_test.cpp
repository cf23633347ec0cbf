// The Redis client on the I/O thread against Redis servers of the tests' own: a connection the
// server closed, a server that stops answering, a caller that gives up first, and a burst of
// replies larger than one read.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "store/cache/redis_client.hpp"
#include "store/cache/storage.hpp"
#include "store/cache/user_store.hpp"
#include "support/testing.hpp"
#include "util/deadline.hpp"

namespace quorvia::store::cache {
namespace {

using namespace std::chrono_literals;
using quorvia::testing::OwnRedis;

User someone(std::int64_t id) {
  User user;
  user.ID = id;
  user.Username = "someone" + std::to_string(id);
  return user;
}

class RedisOnTheIOThread : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // Connections the server has accepted since it started, asked over a blocking connection of
  // its own (which counts once).
  static int connectionsReceived(RedisClient& rdb) {
    const auto reply = rdb.command({"INFO", "stats"}, util::kNoDeadline);
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    if (!reply.ok())
      return -1;
    const std::string name = "total_connections_received:";
    return std::stoi(reply->text.substr(reply->text.find(name) + name.size()));
  }

  // Runs body on io until it and everything it started are done, as one I/O thread would.
  template <class Body>
  static void onIoThread(boost::asio::io_context& io, Body body) {
    boost::asio::co_spawn(io, std::move(body), [](const std::exception_ptr& fault) {
      if (fault)
        std::rethrow_exception(fault);
    });
    io.run();
    io.restart();
  }

  const util::Deadline deadline_ = util::kNoDeadline;  // commands get the cache's own timeout
};

TEST_F(RedisOnTheIOThread, AConnectionTheServerClosedIsTriedOnceMoreOnANewOne) {
  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.start());
  const auto rdb = NewRedisClient(redis.addr(), "", 0);
  const Storage cache = NewRedisStorage(rdb);
  boost::asio::io_context io;

  onIoThread(io, [&]() -> boost::asio::awaitable<void> {
    EXPECT_FALSE(co_await cache.Users->Set(deadline_, someone(1)));
  });
  const int before = connectionsReceived(*rdb);

  // The server drops the thread's connection between two commands (the blocking connection that
  // asks is spared); the next command meets it closed and goes out again on a new one.
  const auto killed = rdb->command({"CLIENT", "KILL", "TYPE", "normal"}, util::kNoDeadline);
  ASSERT_TRUE(killed.ok()) << killed.error().text();
  EXPECT_EQ(killed->integer, 1);
  onIoThread(io, [&]() -> boost::asio::awaitable<void> {
    const auto got = co_await cache.Users->Get(deadline_, 1);
    EXPECT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "no entry" : got.error().text());
  });
  EXPECT_EQ(connectionsReceived(*rdb), before + 1) << "one new connection, for the retry";

  // Once only: when the new connection cannot be had either, its error is the answer.
  ASSERT_NO_FATAL_FAILURE(redis.kill());
  onIoThread(io, [&]() -> boost::asio::awaitable<void> {
    const auto got = co_await cache.Users->Get(deadline_, 1);
    EXPECT_EQ(got.ok() ? "answered" : got.error().text(),
              "redis: dial " + redis.addr() + ": Connection refused");
  });
}

TEST_F(RedisOnTheIOThread, AServerThatStopsAnsweringFailsTheQueuedCommandsAtTheLimit) {
  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.start());
  RedisOptions options;
  options.addr = redis.addr();
  options.commandTimeout = 300ms;
  const auto rdb = std::make_shared<RedisClient>(options);
  const Storage cache = NewRedisStorage(rdb);
  boost::asio::io_context io;
  onIoThread(io, [&]() -> boost::asio::awaitable<void> {
    EXPECT_FALSE(co_await cache.Users->Set(deadline_, someone(2)));
  });
  const int before = connectionsReceived(*rdb);

  // Frozen, the server keeps its connections open and answers nothing: every command queued on
  // the thread's connection ends with the limit of the first, not one limit after another.
  ASSERT_NO_FATAL_FAILURE(redis.freeze());
  std::vector<std::string> errors;
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          const auto got = co_await cache.Users->Get(deadline_, 2);
          errors.push_back(got.ok() ? "answered" : got.error().text());
        },
        boost::asio::detached);
  }
  io.run();
  io.restart();
  EXPECT_EQ(errors, std::vector<std::string>(5, "redis: " + redis.addr() + ": i/o timeout"));

  // Awake again, the server is reached on a new connection.
  ASSERT_NO_FATAL_FAILURE(redis.thaw());
  onIoThread(io, [&]() -> boost::asio::awaitable<void> {
    const auto got = co_await cache.Users->Get(deadline_, 2);
    EXPECT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "no entry" : got.error().text());
  });
  EXPECT_EQ(connectionsReceived(*rdb), before + 1);
}

TEST_F(RedisOnTheIOThread, ACallerWhoseDeadlinePassesLeavesTheConnectionToTheOthers) {
  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.start());
  const auto rdb = NewRedisClient(redis.addr(), "", 0);
  const Storage cache = NewRedisStorage(rdb);
  boost::asio::io_context io;
  onIoThread(io, [&]() -> boost::asio::awaitable<void> {
    EXPECT_FALSE(co_await cache.Users->Set(deadline_, someone(3)));
  });
  const int before = connectionsReceived(*rdb);

  ASSERT_NO_FATAL_FAILURE(redis.freeze());
  bool hurriedDone = false;
  util::Error hurriedError;
  util::Result<std::optional<User>> patient = util::Error::New("not run");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const auto got = co_await cache.Users->Get(util::Clock::now() + 100ms, 3);
        hurriedError = got.ok() ? util::Error() : got.error();
        hurriedDone = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { patient = co_await cache.Users->Get(deadline_, 3); },
      boost::asio::detached);
  // Once the hurried caller has given up, the server wakes and answers both; the late reply of
  // the first is dropped and the second gets its own.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
        while (!hurriedDone) {
          poll.expires_after(10ms);
          co_await poll.async_wait(boost::asio::use_awaitable);
        }
        redis.thaw();
      },
      boost::asio::detached);
  io.run();
  io.restart();

  EXPECT_TRUE(is(hurriedError, util::ErrDeadlineExceeded())) << hurriedError.text();
  ASSERT_TRUE(patient.ok()) << patient.error().text();
  ASSERT_TRUE(patient->has_value());
  EXPECT_EQ((*patient)->Username, "someone3");
  EXPECT_EQ(connectionsReceived(*rdb), before) << "the connection stayed";
}

TEST_F(RedisOnTheIOThread, BurstsLargerThanTheSocketTakesAreWrittenAndReadWhole) {
  const auto rdb = NewRedisClient(quorvia::testing::testServers().redisAddr, "", 0);
  const std::string prefix = "io-thread-burst-" + std::to_string(::getpid()) + "-";
  const std::string value(64 * 1024, 'x');

  // Many commands of one thread leave together, several megabytes of them (more than the
  // socket takes at once), and then their replies arrive together, far more than one read.
  constexpr int kCommands = 64;
  int written = 0;
  int read = 0;
  boost::asio::io_context io;
  const auto burst = [&](auto command) {
    for (int i = 0; i < kCommands; ++i)
      boost::asio::co_spawn(io, command(prefix + std::to_string(i)), boost::asio::detached);
    io.run();
    io.restart();
  };
  burst([&](std::string key) -> boost::asio::awaitable<void> {
    const std::string_view args[] = {"SET", key, value};
    if ((co_await rdb->run(args, util::kNoDeadline)).ok())
      ++written;
  });
  burst([&](std::string key) -> boost::asio::awaitable<void> {
    const std::string_view args[] = {"GET", key};
    const auto reply = co_await rdb->run(args, util::kNoDeadline);
    if (reply.ok() && reply->text == value)
      ++read;
  });
  EXPECT_EQ(written, kCommands);
  EXPECT_EQ(read, kCommands);
  for (int i = 0; i < kCommands; ++i)
    rdb->command({"DEL", prefix + std::to_string(i)}, util::kNoDeadline);
}

}  // namespace
}  // namespace quorvia::store::cache
