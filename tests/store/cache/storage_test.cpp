// The cache's behaviour where no Redis server answers: no client at all (the cache is disabled),
// a server that is not there, and a deadline that has passed. The exchanges with a real server
// are tested in the integration tests.
#include "store/cache/storage.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "store/cache/await.hpp"
#include "store/cache/info.hpp"
#include "store/cache/redis_client.hpp"
#include "store/cache/user_store.hpp"
#include "support/tcp.hpp"

namespace quorvia::store::cache {
namespace {

using testing::await;

// The ID is the part that matters to these tests: it forms the key, and Set refuses a user whose
// ID is 0. The name is only filler.
User userWithID(std::int64_t id) {
  User user;
  user.ID = id;
  user.Username = "someone";
  return user;
}

TEST(CacheStorage, KeysAreUserAndTheDecimalID) {
  EXPECT_EQ(userKey(42), "user-42");
  EXPECT_EQ(userKey(7), "user-7");
  // The largest 64-bit signed ID must come out in full, with no rounding, sign or exponent.
  EXPECT_EQ(userKey(9223372036854775807), "user-9223372036854775807");
}

TEST(CacheStorage, WithoutClientEveryOperationFailsAsDisabled) {
  // A null client is a valid argument. The storage still has a Users store, and the failure shows
  // only when an operation is called.
  const Storage storage = NewRedisStorage(nullptr);
  ASSERT_TRUE(storage.Users);

  const auto got = await(storage.Users->Get(util::kNoDeadline, 1));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.error(), ErrCacheDisabled()));
  EXPECT_EQ(got.error().text(), "redis cache disabled");
  EXPECT_TRUE(is(await(storage.Users->Set(util::kNoDeadline, userWithID(1))), ErrCacheDisabled()));
  EXPECT_TRUE(is(await(storage.Users->Delete(util::kNoDeadline, 1)), ErrCacheDisabled()));
  // The keyspace functions return a plain string, so a failure is reported as the text itself, in
  // both the awaitable and the blocking form.
  EXPECT_EQ(await(infoKeyspace(nullptr)), "redis cache disabled");
  EXPECT_EQ(infoKeyspaceBlocking(nullptr), "redis cache disabled");
}

class CacheWithoutServer : public ::testing::Test {
 protected:
  // Writing to a connection whose other end has closed raises SIGPIPE, which by default ends the
  // process. Ignoring it turns such a write into an ordinary error.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // Making a client does not check the address. Even "no-port" gives a usable object, and the
  // complaint arrives with the first command, which the tests below rely on.
  std::shared_ptr<RedisClient> clientFor(const std::string& addr) {
    return NewRedisClient(addr, "", 0);
  }
};

TEST_F(CacheWithoutServer, SetRefusesAUserWithoutIDBeforeAnyCommand) {
  // The address is not even valid: the refusal must come first.
  const Storage storage = NewRedisStorage(clientFor("no-port"));
  // An ID of 0 counts as missing. Had the client been used first, the text would be the dial error
  // for "no-port".
  const util::Error err = await(storage.Users->Set(util::kNoDeadline, userWithID(0)));
  EXPECT_EQ(err.text(), "user ID is required");
}

TEST_F(CacheWithoutServer, CommandsFailWithTheConnectionError) {
  // Nothing is expected to listen on a port that was just found free, so connecting to it is
  // refused at once. A result of 0 or less means that no port was found.
  const int port = quorvia::testing::freeTcpPort();
  ASSERT_GT(port, 0);
  struct Case {
    std::string addr;
    std::string text;
  };
  // The first address is well formed and fails at the connection. The second fails while it is
  // being split, so its text carries the address error after "redis: dial: ".
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port),
       "redis: dial 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
      {"no-port", "redis: dial: address no-port: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto client = clientFor(c.addr);
    const Storage storage = NewRedisStorage(client);

    const auto got = await(storage.Users->Get(util::kNoDeadline, 1));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(await(storage.Users->Set(util::kNoDeadline, userWithID(1))).text(), c.text);
    EXPECT_EQ(await(storage.Users->Delete(util::kNoDeadline, 1)).text(), c.text);
    // Here the command's error gets the prefix "redis error: ", unlike the disabled case, whose
    // text stands alone.
    EXPECT_EQ(await(infoKeyspace(client)), "redis error: " + c.text);
    EXPECT_EQ(infoKeyspaceBlocking(client), "redis error: " + c.text);
  }
}

TEST_F(CacheWithoutServer, APassedDeadlineFailsWithoutDialling) {
  // The invalid address serves as a probe: a dial attempt would fail with the missing-port text,
  // so getting ErrDeadlineExceeded shows that the deadline is checked first.
  const Storage storage = NewRedisStorage(clientFor("no-port"));
  const util::Deadline passed = util::Clock::now() - std::chrono::seconds(1);

  const auto got = await(storage.Users->Get(passed, 1));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.error(), util::ErrDeadlineExceeded()));
  EXPECT_TRUE(is(await(storage.Users->Set(passed, userWithID(1))), util::ErrDeadlineExceeded()));
  EXPECT_TRUE(is(await(storage.Users->Delete(passed, 1)), util::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace quorvia::store::cache
