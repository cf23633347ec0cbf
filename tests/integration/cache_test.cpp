// The user cache against real Redis servers: the shared server of the test run for the entries
// themselves, and servers of the tests' own for logging in, outages and recovery.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/cache/await.hpp"
#include "store/cache/info.hpp"
#include "store/cache/redis_client.hpp"
#include "store/cache/storage.hpp"
#include "store/cache/user_json.hpp"
#include "store/cache/user_store.hpp"
#include "support/testing.hpp"
#include "util/deadline.hpp"

namespace quorvia::store::cache {
namespace {

using namespace std::chrono_literals;
using quorvia::testing::OwnRedis;
using testing::await;

// Ids of this process alone, so tests that share the Redis of the run never meet.
std::int64_t freshUserID() {
  // Ids start at the process id times 1000000, so process 4242 hands out 4242000001 first and
  // reaches another process's range only after a million ids. The cast comes before the
  // multiplication because the product outgrows 32 bits. The counter is atomic since the threads
  // of the connection test draw from it at once.
  static std::atomic<std::int64_t> next{static_cast<std::int64_t>(::getpid()) * 1000000};
  return ++next;
}

// Username and Email carry the id, so two sample users with different ids never compare equal and
// a reply that reached the wrong caller shows up.
User sampleUser(std::int64_t id) {
  User user;
  user.ID = id;
  user.FirstName = "Grace";
  user.LastName = "Hopper";
  user.Username = "grace" + std::to_string(id);
  user.Email = "grace" + std::to_string(id) + "@example.com";
  // A recognisable hash: the Set test searches the stored text for it, which would prove nothing
  // if the field were left empty.
  user.Password.hash = "$2b$10$abcdefghijklmnopqrstuuYRlYDFzJgj2sgDz0aNqbUFQ1w5U.xi2";
  user.IsActive = true;
  user.RoleID = 3;
  user.Role = Role{0, "admin", 3, "An admin can update and delete other users posts"};
  // The two times differ in fraction length and in offset on purpose. The round trip compares them
  // as text, so a cache that converted to UTC or padded the fraction would fail.
  user.CreatedAt = "2025-06-11T11:30:22.123456Z";
  user.UpdatedAt = "2025-06-11T13:30:22.1+02:00";
  return user;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the server does: a closed connection is an error value
    addr_ = quorvia::testing::testServers().redisAddr;
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to dial an
    // empty address.
    ASSERT_FALSE(addr_.empty());
  }

  // Each call makes a client of its own. A test that needs to see one client live through several
  // stages has to keep the pointer.
  std::shared_ptr<RedisClient> client(const std::string& addr, std::string password = "",
                                      std::int64_t db = 0) {
    return NewRedisClient(addr, std::move(password), db);
  }

  // A command outside the cache's three, to look at or prepare what Redis holds.
  RedisReply raw(RedisClient& rdb, std::vector<std::string> args) {
    auto reply = rdb.command(args, util::kNoDeadline);
    EXPECT_TRUE(reply.ok()) << args[0] << ": " << reply.error().text();
    // A failed command marks the test as failed but does not stop it; the caller goes on with a
    // default reply.
    return reply.ok() ? reply.value() : RedisReply{};
  }

  std::string addr_;
  const util::Deadline deadline_ = util::kNoDeadline;  // commands get the cache's own timeout
};

TEST_F(CacheTest, SetStoresTheUserWithoutPasswordForADayAndGetReadsItBack) {
  const auto rdb = client(addr_);
  const Storage cache = NewRedisStorage(rdb);
  const User user = sampleUser(freshUserID());
  const std::string key = "user-" + std::to_string(user.ID);

  // The awaited value is an error that converts to true when it is set, so ASSERT_FALSE here means
  // that the call succeeded.
  ASSERT_FALSE(await(cache.Users->Set(deadline_, user)));

  const RedisReply stored = raw(*rdb, {"GET", key});
  ASSERT_EQ(stored.kind, RedisReply::Kind::text);
  EXPECT_EQ(stored.text, encodeUser(user));
  EXPECT_EQ(stored.text.find("password"), std::string::npos);
  EXPECT_EQ(stored.text.find(user.Password.hash), std::string::npos);
  const RedisReply ttl = raw(*rdb, {"TTL", key});
  // The TTL ticks between Set and this read, so a minute of slack is allowed: 86341 to 86400 pass.
  // Redis answers -1 for a key without expiry and -2 for a missing key, and both fail this bound.
  EXPECT_GT(ttl.integer, 86400 - 60);
  EXPECT_LE(ttl.integer, 86400);

  const auto got = await(cache.Users->Get(deadline_, user.ID));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Two layers are checked in turn: the outer result tells a failure from an answer, the inner
  // optional tells a hit from a miss.
  ASSERT_TRUE(got->has_value());
  const User& back = **got;
  EXPECT_EQ(encodeUser(back), encodeUser(user));
  EXPECT_EQ(back.CreatedAt, "2025-06-11T11:30:22.123456Z");
  EXPECT_EQ(back.UpdatedAt, "2025-06-11T13:30:22.1+02:00");
  EXPECT_TRUE(back.Password.hash.empty());

  // Each Set starts the day afresh.
  raw(*rdb, {"EXPIRE", key, "100"});
  ASSERT_FALSE(await(cache.Users->Set(deadline_, user)));
  // With the expiry cut to 100 seconds just before, this passes only if Set restarted the full day
  // rather than keeping the time left.
  EXPECT_GT(raw(*rdb, {"TTL", key}).integer, 86400 - 60);
}

TEST_F(CacheTest, MissesDeletesAndARefusedUserWriteNothing) {
  const auto rdb = client(addr_);
  const Storage cache = NewRedisStorage(rdb);
  const std::int64_t id = freshUserID();

  const auto missing = await(cache.Users->Get(deadline_, id));
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  EXPECT_FALSE(await(cache.Users->Delete(deadline_, id))) << "deleting an absent entry is no error";
  ASSERT_FALSE(await(cache.Users->Set(deadline_, sampleUser(id))));
  ASSERT_FALSE(await(cache.Users->Delete(deadline_, id)));
  const auto deleted = await(cache.Users->Get(deadline_, id));
  ASSERT_TRUE(deleted.ok()) << deleted.error().text();
  EXPECT_FALSE(deleted->has_value());

  EXPECT_EQ(await(cache.Users->Set(deadline_, sampleUser(0))).text(), "user ID is required");
  // The key is fixed and lives in the shared Redis, so this holds only as long as nothing in the
  // run writes a user with id 0.
  EXPECT_EQ(raw(*rdb, {"EXISTS", "user-0"}).integer, 0);
}

TEST_F(CacheTest, GetOfStrangeValuesAtTheKey) {
  const auto rdb = client(addr_);
  const Storage cache = NewRedisStorage(rdb);

  struct Case {
    std::string name;
    std::vector<std::string> write;  // the command that puts the value; "{key}" stands for the key
    // Whether Get must report an error. Where it is false, the entry must read back as a
    // default-constructed User.
    bool fails;
  };
  const Case cases[] = {
      {"the empty text is a user of zeros", {"SET", "{key}", ""}, false},
      {"not JSON", {"SET", "{key}", "not json"}, true},
      {"JSON of something else", {"SET", "{key}", R"({"id":"one"})"}, true},
      {"a list, not a text", {"RPUSH", "{key}", "a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = freshUserID();
    std::vector<std::string> write = c.write;
    // The key is put in by position, not by searching for the placeholder, so each case must have
    // it as the second word of its command.
    write[1] = "user-" + std::to_string(id);
    raw(*rdb, write);

    const auto got = await(cache.Users->Get(deadline_, id));
    if (c.fails) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(encodeUser(**got), encodeUser(User{}));
    }
    // These values were written without an expiry, unlike those of Set, and would otherwise stay
    // in the shared Redis.
    raw(*rdb, {"DEL", write[1]});
  }
}

TEST_F(CacheTest, TheDatabaseNumberSelectsWhereEntriesLive) {
  const auto db0 = client(addr_);
  const auto db5 = client(addr_, "", 5);
  const Storage cache = NewRedisStorage(db5);
  const User user = sampleUser(freshUserID());
  const std::string key = "user-" + std::to_string(user.ID);

  ASSERT_FALSE(await(cache.Users->Set(deadline_, user)));
  EXPECT_EQ(raw(*db0, {"EXISTS", key}).integer, 0);
  EXPECT_EQ(raw(*db5, {"EXISTS", key}).integer, 1);
  // INFO keyspace covers the whole server, so the client on database 0 sees database 5 too. Redis
  // lists only databases that hold keys, which is why the entry is deleted after this check.
  EXPECT_NE(await(infoKeyspace(db0)).find("db5:keys="), std::string::npos);
  ASSERT_FALSE(await(cache.Users->Delete(deadline_, user.ID)));
}

TEST_F(CacheTest, InfoKeyspaceGivesTheServersTextOrTheFailure) {
  const auto rdb = client(addr_);
  const User user = sampleUser(freshUserID());
  // Puts at least one key into database 0, since Redis leaves empty databases out of the keyspace
  // text looked for below.
  ASSERT_FALSE(await(NewRedisStorage(rdb).Users->Set(deadline_, user)));

  const std::string info = await(infoKeyspace(rdb));
  EXPECT_TRUE(info.starts_with("# Keyspace")) << info;
  EXPECT_NE(info.find("db0:keys="), std::string::npos) << info;
  // Other tests share this Redis and TTLs tick, so the blocking reader is held to the same
  // shape rather than the same figures.
  const std::string blocking = infoKeyspaceBlocking(rdb);
  EXPECT_TRUE(blocking.starts_with("# Keyspace")) << blocking;
  EXPECT_NE(blocking.find("db0:keys="), std::string::npos) << blocking;

  const std::string down = "127.0.0.1:" + std::to_string(quorvia::testing::freeTcpPort());
  // A failure comes back as text in place of the keyspace listing, with "redis error: " ahead of
  // the client's own message.
  EXPECT_EQ(await(infoKeyspace(client(down))),
            "redis error: redis: dial " + down + ": Connection refused");
}

TEST_F(CacheTest, LogsInWithThePasswordAndFailsWithAWrongOne) {
  // A server of its own, because a required password on the shared one would shut out the other
  // tests.
  OwnRedis redis({"--requirepass", "s3cret"});
  ASSERT_NO_FATAL_FAILURE(redis.start());

  struct Case {
    std::string password;
    std::string error;  // empty: the commands succeed
  };
  const Case cases[] = {
      {"s3cret", ""},
      {"wrong", "WRONGPASS invalid username-password pair or user is disabled."},
      {"", "NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("password \"" + c.password + "\"");
    // A new client for each password, so no case can run on a connection that an earlier one
    // logged in.
    const Storage cache = NewRedisStorage(client(redis.addr(), c.password));
    const User user = sampleUser(freshUserID());
    for (int round = 0; round < 2; ++round) {  // a refused log-in must not poison the next call
      const util::Error set = await(cache.Users->Set(deadline_, user));
      const auto got = await(cache.Users->Get(deadline_, user.ID));
      if (c.error.empty()) {
        EXPECT_FALSE(set) << set.text();
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_TRUE(got->has_value());
      } else {
        EXPECT_EQ(set.text(), c.error);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
  }
}

TEST_F(CacheTest, RecoversByItselfWhenRedisComesBack) {
  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.start());
  // This one client is kept through every stage below; a new one after each restart would not show
  // recovery.
  const auto rdb = client(redis.addr());
  const Storage cache = NewRedisStorage(rdb);
  const User user = sampleUser(freshUserID());
  // The expected text is that of a failed dial, so even the first call after the kill, with a
  // connection left from the Set above, must report the refused reconnect and not the broken
  // connection.
  const std::string refused = "redis: dial " + redis.addr() + ": Connection refused";

  ASSERT_FALSE(await(cache.Users->Set(deadline_, user)));

  // Down: every call fails with the client's error, and keeps failing.
  ASSERT_NO_FATAL_FAILURE(redis.kill());
  for (int round = 0; round < 2; ++round) {
    const auto got = await(cache.Users->Get(deadline_, user.ID));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), refused);
    EXPECT_EQ(await(cache.Users->Set(deadline_, user)).text(), refused);
    EXPECT_EQ(await(cache.Users->Delete(deadline_, user.ID)).text(), refused);
  }

  // Back (empty, as it keeps nothing on disk): the same client works again.
  ASSERT_NO_FATAL_FAILURE(redis.start());
  const auto empty = await(cache.Users->Get(deadline_, user.ID));
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_FALSE(empty->has_value());
  ASSERT_FALSE(await(cache.Users->Set(deadline_, user)));

  // A restart that no call saw leaves only stale connections behind: the first call after it
  // still succeeds.
  ASSERT_NO_FATAL_FAILURE(redis.kill());
  ASSERT_NO_FATAL_FAILURE(redis.start());
  // The restarted server holds nothing, so success here is a miss: no error, and no user.
  const auto afterRestart = await(cache.Users->Get(deadline_, user.ID));
  ASSERT_TRUE(afterRestart.ok()) << afterRestart.error().text();
  EXPECT_FALSE(afterRestart->has_value());
}

TEST_F(CacheTest, ConnectionsAreReusedAndSharedSafelyAcrossThreads) {
  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.start());
  const auto rdb = client(redis.addr());
  const Storage cache = NewRedisStorage(rdb);
  // Reads the server's count of connections accepted since it started; stoi stops at the line end,
  // so "total_connections_received:7" gives 7. The differences below add up only if no other
  // client uses this server and reading the count opens no further connection.
  const auto connections = [&] {
    const std::string stats = raw(*rdb, {"INFO", "stats"}).text;
    const std::string name = "total_connections_received:";
    return std::stoi(stats.substr(stats.find(name) + name.size()));
  };
  const int atStart = connections();

  // Several I/O threads, each with many requests in flight at once, as the server runs them.
  constexpr int kThreads = 4;
  constexpr int kRequestsPerThread = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      boost::asio::io_context io;
      // The coroutines are only queued here and start in io.run(), so all 25 exist before the
      // first runs, and they interleave at each co_await.
      for (int i = 0; i < kRequestsPerThread; ++i) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
              const User user = sampleUser(freshUserID());
              if (co_await cache.Users->Set(util::kNoDeadline, user))
                ++failures;
              const auto got = co_await cache.Users->Get(util::kNoDeadline, user.ID);
              // Every request has its own user, so a reply handed to the wrong one of the requests
              // sharing a connection is caught by the name.
              if (!got.ok() || !got->has_value() || (*got)->Username != user.Username)
                ++failures;
              if (co_await cache.Users->Delete(util::kNoDeadline, user.ID))
                ++failures;
            },
            boost::asio::detached);
      }
      // Returns once all coroutines of this thread have finished, so what they capture by
      // reference outlives them.
      io.run();
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);

  // Each I/O thread opened one connection, which all its requests shared.
  EXPECT_EQ(connections() - atStart, kThreads);

  // One after another on one I/O context, calls take the same connection again.
  const int before = connections();
  // A context not used before, so its calls need one new connection: the count must rise by
  // exactly one for all 20 of them.
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          // Each Get is awaited before the next begins. Whether user 1 is cached does not matter,
          // as a miss counts as ok.
          if (!(co_await cache.Users->Get(deadline_, 1)).ok())
            ++failures;
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(connections(), before + 1);
}

TEST_F(CacheTest, AServerThatNeverAnswersCostsOnlyTheTimeAllowed) {
  // A listener that never accepts: connecting succeeds, no reply ever comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof bound;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  // The kernel completes handshakes for a listening socket up to its backlog without any accept,
  // which is what lets the client connect and then wait in vain.
  ASSERT_EQ(::listen(listener, 16), 0);
  // The port was left at zero for the kernel to choose, so the real one has to be read back before
  // the address can be built.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));

  RedisOptions options;
  options.addr = addr;
  options.commandTimeout = 200ms;
  const Storage cache = NewRedisStorage(std::make_shared<RedisClient>(options));

  // The client's own limit...
  const auto timedOut = await(cache.Users->Get(deadline_, 1));
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().text(), "redis: " + addr + ": i/o timeout");

  // ...or the request's deadline, when that comes first.
  options.commandTimeout = 60s;
  const Storage patient = NewRedisStorage(std::make_shared<RedisClient>(options));
  // The deadline is a point in time, not a duration. With the command limit at 60 seconds, only
  // these 200 ms can end the call early.
  const auto late = await(patient.Users->Get(util::Clock::now() + 200ms, 1));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(is(late.error(), util::ErrDeadlineExceeded())) << late.error().text();
  ::close(listener);
}

}  // namespace
}  // namespace quorvia::store::cache
