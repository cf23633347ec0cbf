/*
 * Checks the SQL builder by the exact text and argument list it produces. Pieces are written with
 * ? and carry their own values. toSql joins them, turns each ? into $1, $2 and so on, and returns
 * either the statement or an error. The text and the arguments must keep the same order, since a
 * number refers to a position in the list.
 */
#include "store/psql.hpp"

#include <gtest/gtest.h>

namespace quorvia::store {
namespace {

// Reduces parameters to their text values so that a whole list can be compared at once.
std::vector<std::optional<std::string>> values(const db::Params& params) {
  std::vector<std::optional<std::string>> out;
  for (const db::Param& param : params)
    out.push_back(param.value);
  return out;
}

// The three composed statements of the user store, as they reach the server.
TEST(Psql, NumbersPlaceholdersInOrderOfAppearance) {
  // An expression can stand among plain values. Its own ? takes the next number, here $3 after the
  // two names, and its value "user" lands third in the arguments.
  auto insert = psql.insert("users")
                    .columns({"first_name", "username", "role_id"})
                    .values({db::text("Ada"), db::text("ada"),
                             Expr("(SELECT id FROM roles WHERE name = ?)", {db::text("user")})})
                    .suffix("RETURNING id, created_at, updated_at")
                    .toSql();
  ASSERT_TRUE(insert) << insert.error().text();
  EXPECT_EQ(insert->sql,
            "INSERT INTO users (first_name, username, role_id) VALUES ($1, $2, (SELECT id FROM "
            "roles WHERE name = $3)) RETURNING id, created_at, updated_at");
  EXPECT_EQ(values(insert->args), (std::vector<std::optional<std::string>>{"Ada", "ada", "user"}));

  // Several where calls are joined with AND, and numbering runs on from one to the next: $1, then
  // $2 and $3. The brackets around the OR come from the caller's text; without them AND would bind
  // tighter and change the meaning.
  auto select = psql.select({"u.id", "roles.*"})
                    .from("users u")
                    .join("roles ON u.role_id = roles.id")
                    .where(Expr("u.is_active = ?", {db::boolean(true)}))
                    .where(Expr("(roles.level < ? OR u.id = ?)", {db::integer(2), db::integer(9)}))
                    .orderBy("u.created_at DESC")
                    .toSql();
  ASSERT_TRUE(select) << select.error().text();
  EXPECT_EQ(select->sql,
            "SELECT u.id, roles.* FROM users u JOIN roles ON u.role_id = roles.id WHERE "
            "u.is_active = $1 AND (roles.level < $2 OR u.id = $3) ORDER BY u.created_at DESC");
  EXPECT_EQ(values(select->args), (std::vector<std::optional<std::string>>{"true", "2", "9"}));

  // The values of SET come before those of WHERE, so false is $1 and the id 4 is $2.
  auto update = psql.update("users")
                    .set("is_active", db::boolean(false))
                    .where(Expr("id = ?", {db::integer(4)}))
                    .toSql();
  ASSERT_TRUE(update) << update.error().text();
  EXPECT_EQ(update->sql, "UPDATE users SET is_active = $1 WHERE id = $2");
  EXPECT_EQ(values(update->args), (std::vector<std::optional<std::string>>{"false", "4"}));
}

TEST(Psql, DoubledQuestionMarkStaysLiteral) {
  // The doubled mark uses up no number, so the count of 2 fits the two single marks that remain.
  auto numbered = numberPlaceholders("a ?? ? b ?", 2);
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered.value(), "a ? $1 b $2");
}

// A piece whose placeholders do not match its own values is refused, even when the totals
// of the statement would match.
TEST(Psql, MalformedStatementsAreErrors) {
  // The refusals in turn: no table name, no values, two columns for one value, no columns to
  // select, and an update that sets nothing.
  EXPECT_FALSE(psql.insert("").values({db::integer(1)}).toSql());
  EXPECT_FALSE(psql.insert("t").columns({"a"}).toSql());
  EXPECT_FALSE(psql.insert("t").columns({"a", "b"}).values({db::integer(1)}).toSql());
  EXPECT_FALSE(psql.select({}).from("t").toSql());
  EXPECT_FALSE(psql.update("t").where(Expr("id = ?", {db::integer(1)})).toSql());
  // Two marks and two values in total, but split 2 to 1 in the first piece and 0 to 1 in the
  // second. Counting only at the end would let this through and bind the value 2 to b.
  EXPECT_FALSE(psql.select({"a"})
                   .from("t")
                   .where(Expr("a = ? AND b = ?", {db::integer(1)}))
                   .where(Expr("c = 1", {db::integer(2)}))
                   .toSql());
  EXPECT_FALSE(numberPlaceholders("?", 0));
}

}  // namespace
}  // namespace quorvia::store
