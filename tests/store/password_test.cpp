/*
 * Exercises password hashing and comparison, which run as awaitables with a worker pool passed in.
 * Set and Compare both return an error that is false on success, so EXPECT_FALSE on Compare means
 * that the password matches.
 */
#include "store/password.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvia::store {
namespace {

// Runs one awaitable to its end on the test's I/O context, which outlives the CPU pool.
boost::asio::io_context io;

template <class T>
T await(boost::asio::awaitable<T> work) {
  std::optional<T> out;
  // A context whose run() has finished stays stopped. Without restart() the second await in a test
  // would return from run() at once, with no result in out.
  io.restart();
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(work); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

TEST(Password, SetHashesWithBcryptCostTenAndComparesBack) {
  util::WorkPool cpu(2);
  password holder;
  ASSERT_FALSE(await(holder.Set(cpu, "Correct horse 1!")));
  EXPECT_EQ(holder.text, "Correct horse 1!");
  // The 60 characters are the 7 of "$2b$10$" followed by 53 for salt and digest.
  ASSERT_EQ(holder.hash.size(), 60u);
  EXPECT_TRUE(holder.hash.starts_with("$2b$10$")) << holder.hash;
  EXPECT_FALSE(await(holder.Compare(cpu, "Correct horse 1!")));

  // Near misses: another case, one character short, nothing at all, and one character too many.
  for (const std::string other : {"correct horse 1!", "Correct horse 1", "", "Correct horse 1!x"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(await(holder.Compare(cpu, other)));
  }

  // A fresh salt each time.
  password again;
  ASSERT_FALSE(await(again.Set(cpu, "Correct horse 1!")));
  EXPECT_NE(again.hash, holder.hash);
}

// bcrypt sees 72 bytes and stops at a NUL; such texts are refused instead of silently cut.
TEST(Password, TextsBcryptCannotHoldAreRefusedAndChangeNothing) {
  util::WorkPool cpu(1);
  password holder;
  ASSERT_FALSE(await(holder.Set(cpu, std::string(72, 'a'))));
  const std::string hash = holder.hash;
  // The explicit length 5 keeps the NUL and the letters after it. Built from the bare literal, the
  // string would end at "ab".
  for (const std::string& clear : {std::string(73, 'a'), std::string("ab\0cd", 5)}) {
    EXPECT_TRUE(await(holder.Set(cpu, clear)));
    EXPECT_EQ(holder.hash, hash);
    EXPECT_EQ(holder.text, std::string(72, 'a'));
  }
  // Both texts share their first 72 bytes, so a comparison that cut the longer one would wrongly
  // accept it.
  EXPECT_TRUE(await(holder.Compare(cpu, std::string(73, 'a'))));
  EXPECT_FALSE(await(holder.Compare(cpu, std::string(72, 'a'))));
}

TEST(Password, MalformedHashesNeverMatch) {
  util::WorkPool cpu(1);
  // Each step of the cost doubles the work, so 4 keeps this test far quicker than the 10 that Set
  // uses.
  const auto good = bcryptHash("pw", 4);
  ASSERT_TRUE(good);
  // The last entry has the proper prefix and the full 60 characters, but '*' is not in bcrypt's
  // alphabet. The entry "pw" equals the password itself and must not match as plain text.
  for (const std::string& hash :
       {std::string(), std::string("pw"), std::string("abJnggxhB/yWI"), good->substr(0, 59),
        "$1$" + good->substr(3), std::string("$2b$10$") + std::string(53, '*')}) {
    SCOPED_TRACE(hash);
    password holder;
    holder.hash = hash;
    EXPECT_TRUE(await(holder.Compare(cpu, "pw")));
  }
  password holder;
  // The untouched hash matches, which shows that the refusals above are due to the damage and not
  // to the password.
  holder.hash = *good;
  EXPECT_FALSE(await(holder.Compare(cpu, "pw")));
}

}  // namespace
}  // namespace quorvia::store
