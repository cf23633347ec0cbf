#pragma once

// Helpers of the persistence integration tests: a fresh database with a pool and the stores
// over it, and a way to run the stores' coroutines from a test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "store/storage.hpp"
#include "support/testing.hpp"
#include "util/deadline.hpp"
#include "util/work_pool.hpp"

namespace quorvia::store::testing {

// Runs one awaitable to its end on io, from the calling thread. io must outlive the work pools
// that the awaitable uses, which hand their results to it.
template <class T>
T await(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  io.restart();
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(work); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

struct PoolLimits {
  std::int64_t maxOpen = 10;
  std::int64_t maxIdle = 10;
  std::chrono::nanoseconds maxIdleTime = std::chrono::minutes(15);
};

// A database of the test's own with a pool and the stores over it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.ok()); }

  // Opens the pool (and, unless told otherwise, builds the stores) with these limits.
  void open(PoolLimits limits = {}, bool withStores = true) {
    auto opened = db::New(db.url(), limits.maxOpen, limits.maxIdle, limits.maxIdleTime, blocking);
    ASSERT_TRUE(opened) << opened.error().text();
    pool = std::move(opened.value());
    if (!withStores)
      return;
    auto built = NewStorage(pool);
    ASSERT_TRUE(built) << built.error().text();
    storage = std::move(built.value());
  }

  // An active user inserted directly, with a cheap hash of "pw"; gives the id.
  std::int64_t insertUser(const std::string& username, const std::string& role = "user",
                          bool active = true) {
    const auto id = db.queryValue(
        "INSERT INTO users (first_name, last_name, username, email, password, is_active, "
        "role_id) VALUES ($1, 'Last', $1, $1 || '@example.com', "
        "'\\x2432622430342461626364', $2, (SELECT id FROM roles WHERE name = $3)) RETURNING id",
        {username, active ? "true" : "false", role});
    EXPECT_TRUE(id);
    return id ? std::stoll(*id) : 0;
  }

  template <class T>
  T await(boost::asio::awaitable<T> work) {
    return testing::await(io, std::move(work));
  }

  std::int64_t count(const std::string& sql, const std::vector<std::string>& params = {}) {
    const auto value = db.queryValue(sql, params);
    return value ? std::stoll(*value) : -1;
  }

  boost::asio::io_context io;  // first: it outlives the pools that hand results to it
  quorvia::testing::TestDatabase db;
  util::WorkPool blocking{8};
  util::WorkPool cpu{2};
  std::shared_ptr<db::Pool> pool;
  Storage storage;
  util::Deadline deadline = util::kNoDeadline;  // none of its own: statements get QueryTimeout
};

}  // namespace quorvia::store::testing
