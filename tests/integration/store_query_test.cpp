// queryOne and queryAll: how a store statement's rows become records, on the pool and inside a
// transaction.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/query.hpp"
#include "store/store_testing.hpp"
#include "store/tx.hpp"

namespace quorvia::store {
namespace {

using boost::asio::awaitable;

// Runs small SQL statements through queryOne and queryAll and checks which records or errors come
// back. Each test passes scanNamed as the row scanner, so an integer and a text column become a
// Named, and failureOf reduces an error to the outcomes the tests compare. The last test hands
// over an open transaction in the pool's place.
struct Named {
  std::int64_t id = 0;
  std::string name;
};

// Columns are matched by position, so a statement must select the integer first and the text
// second, whatever their names.
util::Error scanNamed(const db::Row& row, Named& named) {
  return row.scan(named.id, named.name);
}

class StoreQuery : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open({}, false);
  }
};

// What went wrong, as far as the tests tell failures apart.
enum class Failure { none, notFound, other };

// An empty error counts as success; whatever does not match ErrNotFound falls into other, so scan
// and server errors are not told apart.
Failure failureOf(const util::Error& error) {
  if (!error)
    return Failure::none;
  return is(error, ErrNotFound()) ? Failure::notFound : Failure::other;
}

TEST_F(StoreQuery, OneRecordIsTheFirstRowOrNotFoundOrTheError) {
  struct Case {
    std::string name;
    std::string sql;
    Failure failure;
    std::int64_t id;
    std::string text;
  };
  // The id and text of a failing case are placeholders, since they are compared only when a record
  // was found.
  const std::vector<Case> cases = {
      {"one row", "SELECT 7::bigint, 'seven'", Failure::none, 7, "seven"},
      {"first of several", "SELECT * FROM (VALUES (1::bigint, 'a'), (2, 'b')) v ORDER BY 1",
       Failure::none, 1, "a"},
      {"no row", "SELECT 7::bigint, 'seven' WHERE false", Failure::notFound, 0, ""},
      // Neither a row that does not scan nor a failed statement passes for a missing record.
      {"row that does not scan", "SELECT 7::bigint", Failure::other, 0, ""},
      {"NULL column", "SELECT 7::bigint, NULL::text", Failure::other, 0, ""},
      {"failed statement", "SELECT id, name FROM nowhere", Failure::other, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Result<Named> found = await(queryOne(*pool, deadline, c.sql, {}, scanNamed));
    // A success is turned into an empty error, so one comparison covers both outcomes and error()
    // is read only after a failure.
    EXPECT_EQ(failureOf(found ? util::Error() : found.error()), c.failure)
        << (found ? "" : found.error().text());
    if (found) {
      EXPECT_EQ(found->id, c.id);
      EXPECT_EQ(found->name, c.text);
    }
  }
}

TEST_F(StoreQuery, AllRecordsComeInTheStatementsOrder) {
  // Descending order is the reverse of what the series generates: bounds 1 and 3 give 3, 2, 1,
  // while 1 and 0 give no row.
  const std::string sql =
      "SELECT n, 'n' || n FROM generate_series($1::bigint, $2::bigint) n ORDER BY n DESC";
  const auto listed =
      await(queryAll(*pool, deadline, sql, {db::integer(1), db::integer(3)}, scanNamed));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 3u);
  for (std::size_t i = 0; i < listed->size(); ++i) {
    // At i = 0 this expects 3 and "n3", at i = 2 it expects 1 and "n1"; the size check above keeps
    // the unsigned 3 - i from wrapping.
    EXPECT_EQ((*listed)[i].id, static_cast<std::int64_t>(3 - i));
    EXPECT_EQ((*listed)[i].name, "n" + std::to_string(3 - i));
  }

  // No row is an empty list, never ErrNotFound.
  const auto none =
      await(queryAll(*pool, deadline, sql, {db::integer(1), db::integer(0)}, scanNamed));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  // One row that does not scan fails the whole list.
  const auto broken = await(queryAll(
      *pool, deadline, "SELECT * FROM (VALUES (1::bigint, 'a'), (2, NULL)) v", {}, scanNamed));
  ASSERT_FALSE(broken);
  EXPECT_EQ(failureOf(broken.error()), Failure::other);
}

TEST_F(StoreQuery, ACallerWhoseDeadlinePassedRunsNothing) {
  // Already over before the call, and the statement itself is valid, so the deadline is what must
  // fail it.
  const util::Deadline passed = util::Clock::now() - std::chrono::milliseconds(1);
  const auto found = await(queryOne(*pool, passed, "SELECT 7::bigint, 'seven'", {}, scanNamed));
  ASSERT_FALSE(found);
  EXPECT_TRUE(is(found.error(), util::ErrDeadlineExceeded())) << found.error().text();
}

TEST_F(StoreQuery, InsideATransactionItSeesWhatTheTransactionWrote) {
  // Returned on purpose to end the transaction without a commit; a failed statement would return
  // its own error instead.
  const util::Error undo = util::Error::New("undo");
  std::vector<Named> seen;
  const util::Error ended =
      await(withTx(*pool, deadline, [&](db::Tx& tx) -> awaitable<util::Error> {
        const db::Reply inserted = co_await runStatement(
            tx, deadline, "INSERT INTO followers (user_id, follower_id) VALUES (1, 2)", {});
        if (inserted.error)
          co_return inserted.error;
        // Reads through tx, as the inserted row is not committed yet. The inserted (1, 2) comes
        // back as id 2 and name "1".
        auto rows = co_await queryAll(
            tx, deadline, "SELECT follower_id, user_id::text FROM followers", {}, scanNamed);
        if (!rows)
          co_return rows.error();
        // Moved out to the test's own variable so the rows can be checked after the transaction
        // has ended.
        seen = std::move(*rows);
        co_return undo;
      }));
  EXPECT_TRUE(is(ended, undo)) << ended.text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 2);
  EXPECT_EQ(seen[0].name, "1");
  EXPECT_EQ(count("SELECT count(*) FROM followers"), 0);
}

}  // namespace
}  // namespace quorvia::store
