// withTx: all of a transaction's rows or none of them.

#include <gtest/gtest.h>

#include "store/query_timeout.hpp"
#include "store/store_testing.hpp"
#include "store/tx.hpp"

namespace quorvia::store {
namespace {

using boost::asio::awaitable;

class StoreTx : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open({}, false);
  }

  // A function that inserts two follow rows, then gives back failWith.
  TxFunction insertsThenReturns(util::Error failWith) {
    return [this, failWith](db::Tx& tx) -> awaitable<util::Error> {
      for (const char* sql : {"INSERT INTO followers (user_id, follower_id) VALUES (1, 2)",
                              "INSERT INTO followers (user_id, follower_id) VALUES (1, 3)"}) {
        const db::Reply reply = co_await tx.query(statementDeadline(deadline), sql, {});
        if (reply.error)
          co_return reply.error;
      }
      co_return failWith;
    };
  }
};

TEST_F(StoreTx, CommitsAllOrNothing) {
  const util::Error failure = util::Error::New("step failed");
  const util::Error returned = await(withTx(*pool, deadline, insertsThenReturns(failure)));
  EXPECT_TRUE(is(returned, failure));
  EXPECT_EQ(count("SELECT count(*) FROM followers"), 0);

  EXPECT_FALSE(await(withTx(*pool, deadline, insertsThenReturns({}))));
  EXPECT_EQ(count("SELECT count(*) FROM followers"), 2);
  // The connection went back clean: no transaction is left open on it.
  EXPECT_EQ(pool->stats().Idle, 1);
}

// A statement failed but the function still said yes: the server has aborted the transaction,
// and the commit says so instead of pretending.
TEST_F(StoreTx, AFailedStatementCannotBeCommitted) {
  const util::Error error =
      await(withTx(*pool, deadline, [this](db::Tx& tx) -> awaitable<util::Error> {
        co_await tx.query(statementDeadline(deadline),
                          "INSERT INTO followers (user_id, follower_id) VALUES (1, 2)", {});
        co_await tx.query(statementDeadline(deadline), "INSERT INTO nowhere VALUES (1)", {});
        co_return util::Error{};
      }));
  EXPECT_TRUE(error);
  EXPECT_EQ(count("SELECT count(*) FROM followers"), 0);
}

TEST_F(StoreTx, ACallerWhoseDeadlinePassedGetsNoCommit) {
  const util::Deadline shortLived = util::Clock::now() + std::chrono::milliseconds(300);
  const util::Error error =
      await(withTx(*pool, shortLived, [&](db::Tx& tx) -> awaitable<util::Error> {
        const db::Reply inserted =
            co_await tx.query(statementDeadline(shortLived),
                              "INSERT INTO followers (user_id, follower_id) VALUES (1, 2)", {});
        if (inserted.error)
          co_return inserted.error;
        // Work of the function itself that outlasts the caller.
        const db::Reply slept = co_await tx.query(util::kNoDeadline, "SELECT pg_sleep(0.5)", {});
        co_return slept.error;
      }));
  EXPECT_TRUE(is(error, util::ErrDeadlineExceeded())) << error.text();
  EXPECT_EQ(count("SELECT count(*) FROM followers"), 0);
  // The connection was rolled back, not lost.
  EXPECT_EQ(pool->stats().OpenConnections, 1);
  EXPECT_FALSE(await(withTx(*pool, deadline, insertsThenReturns({}))));
}

}  // namespace
}  // namespace quorvia::store
