/*
 * Pins the JSON text that toJson returns and appendJson adds, for strings, scalars, optionals,
 * lists, maps, records and Boost.JSON values. The sample records describe themselves through
 * fields(), a tuple that decides which members are written and in what order. Apart from one
 * substring search, results are compared as whole strings, so a change in escaping, number format,
 * spacing or member order fails a test. The tests share only constants and can run in any order.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvia::util {
namespace {

// The second argument of field() is the JSON key; the first one and recordName do not reach the
// output.
struct Role {
  std::int64_t id = 0;
  std::string name;
  std::int64_t level = 0;
  static constexpr std::string_view recordName = "Role";
  static constexpr auto fields() {
    return std::tuple{field("ID", "id", &Role::id), field("Name", "name", &Role::name),
                      field("Level", "level", &Role::level)};
  }
};

struct Account {
  std::int64_t id = 0;
  std::string username;
  std::string secret;  // not listed: never written
  bool isActive = false;
  Role role;
  static constexpr std::string_view recordName = "Account";
  static constexpr auto fields() {
    return std::tuple{
        field("ID", "id", &Account::id), field("Username", "username", &Account::username),
        field("IsActive", "is_active", &Account::isActive), field("Role", "role", &Account::role)};
  }
};

struct Article {
  std::int64_t id = 0;
  std::string title;
  // Absent and empty differ here: nullopt is written as null, a present empty vector as [].
  std::optional<std::vector<std::string>> tags;
  Account user;
  static constexpr std::string_view recordName = "Article";
  static constexpr auto fields() {
    return std::tuple{field("ID", "id", &Article::id), field("Title", "title", &Article::title),
                      field("Tags", "tags", &Article::tags), field("User", "user", &Article::user)};
  }
};

struct ArticleWithCount {
  Article article;
  std::int64_t commentCount = 0;
  static constexpr std::string_view recordName = "ArticleWithCount";
  static constexpr auto fields() {
    // embed() takes no key: the article's own members appear in its place, ahead of comment_count.
    return std::tuple{embed(&ArticleWithCount::article),
                      field("CommentCount", "comment_count", &ArticleWithCount::commentCount)};
  }
};

// The text for a default Account, alone or nested. It rests on the member initializers of Account
// and Role, so changing a default there breaks three expectations.
constexpr std::string_view kZeroAccount =
    R"({"id":0,"username":"","is_active":false,"role":{"id":0,"name":"","level":0}})";

TEST(JsonWriterTest, EscapesTextsSafelyForHtml) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A \x escape swallows all hex digits that follow, so the U+2028 literal is split before the
  // 'b'. The control text passes its length, 6, to keep the trailing NUL. Invalid UTF-8 becomes
  // U+FFFD byte by byte: the two bytes of a cut sequence give two replacements.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"quote \" and \\", R"("quote \" and \\")"},
      {std::string("\x01\n\r\t\x1F\0", 6), R"("\u0001\n\r\t\u001f\u0000")"},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toJson(c.input), c.expected) << c.input;
    EXPECT_EQ(toJson(std::string_view(c.input)), c.expected) << c.input;
  }
}

TEST(JsonWriterTest, WritesScalars) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // A typed null pointer, so that its row tests a const char* argument apart from the nullptr row.
  const char* absent = nullptr;
  // The rows bracket the switch to exponent form: 1e20 is written in full and 1e21 is not,
  // 0.000001 stays decimal and 1e-7 does not. 0.1F must be formatted as a float, since widened to
  // double it would print as 0.10000000149011612. NaN and infinity have no JSON form and become
  // null.
  const std::vector<Case> cases = {
      {toJson(true), "true"},
      {toJson(false), "false"},
      {toJson("literal"), R"("literal")"},
      {toJson(absent), "null"},
      {toJson(nullptr), "null"},
      {toJson(std::int64_t{-42}), "-42"},
      {toJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {toJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {toJson(0.0), "0"},
      {toJson(0.5), "0.5"},
      {toJson(-1.25), "-1.25"},
      {toJson(0.1), "0.1"},
      {toJson(1500000.0), "1500000"},
      {toJson(1e20), "100000000000000000000"},
      {toJson(1e21), "1e+21"},
      {toJson(1e-7), "1e-7"},
      {toJson(1.5e-10), "1.5e-10"},
      {toJson(0.000001), "0.000001"},
      {toJson(0.1F), "0.1"},
      {toJson(std::numeric_limits<double>::quiet_NaN()), "null"},
      {toJson(std::numeric_limits<double>::infinity()), "null"},
      {toJson(std::optional<std::int64_t>{}), "null"},
      {toJson(std::optional<std::int64_t>{7}), "7"},
      {toJson(std::optional<std::string>{""}), R"("")"},
      {toJson(RawJson{R"({"cached":[1,2]})"}), R"({"cached":[1,2]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.expected);
}

TEST(JsonWriterTest, WritesRecordMembersInDeclarationOrderAndNestedZeros) {
  EXPECT_EQ(toJson(Account{}), kZeroAccount);

  Account account;
  account.id = 7;
  account.username = "ann";
  // Makes the exact comparison below fail if the unlisted member is ever written.
  account.secret = "never";
  account.isActive = true;
  account.role = {3, "admin", 3};
  EXPECT_EQ(
      toJson(account),
      R"({"id":7,"username":"ann","is_active":true,"role":{"id":3,"name":"admin","level":3}})");

  EXPECT_EQ(toJson(Article{}),
            R"({"id":0,"title":"","tags":null,"user":)" + std::string(kZeroAccount) + "}");
}

TEST(JsonWriterTest, TellsAnUnfilledListFromAnEmptyOne) {
  struct Case {
    std::optional<std::vector<std::string>> tags;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "null"},
      {std::vector<std::string>{}, "[]"},
      {std::vector<std::string>{"go", "<c>"}, R"(["go","\u003cc\u003e"])"},
  };
  for (const auto& c : cases) {
    Article article;
    article.tags = c.tags;
    const std::string json = toJson(article);
    // The trailing comma, present because user follows tags, ties the match to the whole value.
    EXPECT_NE(json.find(R"("tags":)" + c.expected + ","), std::string::npos) << json;
  }
  EXPECT_EQ(toJson(std::vector<std::int64_t>{}), "[]");
  EXPECT_EQ(toJson(std::vector<bool>{true, false}), "[true,false]");
  EXPECT_EQ(toJson(std::vector<Role>{{1, "user", 1}, {}}),
            R"([{"id":1,"name":"user","level":1},{"id":0,"name":"","level":0}])");
}

TEST(JsonWriterTest, WritesEmbeddedRecordMembersAtTheTopLevel) {
  ArticleWithCount row;
  row.article.id = 5;
  row.article.title = "t";
  row.article.tags = std::vector<std::string>{};
  row.commentCount = 2;
  EXPECT_EQ(toJson(row), R"({"id":5,"title":"t","tags":[],"user":)" + std::string(kZeroAccount) +
                             R"(,"comment_count":2})");
}

TEST(JsonWriterTest, SortsMapMembersByKey) {
  // Keys sort by byte value: B is 0x42, a is 0x61, and the accented key starts with 0xC3.
  const std::map<std::string, int> ordered = {{"b", 2}, {"a", 1}, {"B", 0}, {"\xC3\xA9", 3}};
  EXPECT_EQ(toJson(ordered), "{\"B\":0,\"a\":1,\"b\":2,\"\xC3\xA9\":3}");

  // Hash order is unspecified, so the writer itself has to sort.
  const std::unordered_map<std::string, std::string> unordered = {
      {"zeta", "z"}, {"alpha", "a"}, {"mid", "m"}, {"<k>", "x"}};
  EXPECT_EQ(toJson(unordered), R"({"\u003ck\u003e":"x","alpha":"a","mid":"m","zeta":"z"})");

  // An absent map value keeps its key and is written as null.
  const std::map<std::string, std::optional<Role>> records = {{"none", std::nullopt},
                                                              {"admin", Role{3, "admin", 3}}};
  EXPECT_EQ(toJson(records), R"({"admin":{"id":3,"name":"admin","level":3},"none":null})");
  EXPECT_EQ(toJson(std::map<std::string, int>{}), "{}");
}

TEST(JsonWriterTest, WritesDynamicDocumentsWithSortedKeys) {
  // Boost.JSON objects keep insertion order; the expected text is sorted at the outer level and
  // inside info as well.
  const boost::json::value document = {
      {"version", "1.0"},
      {"count", 3},
      {"info", {{"title", "<api>"}, {"empty", nullptr}, {"ratio", 0.25}}},
      {"list", boost::json::array{true, -1, std::uint64_t{18446744073709551615ULL}}},
  };
  EXPECT_EQ(toJson(document),
            R"({"count":3,"info":{"empty":null,"ratio":0.25,"title":"\u003capi\u003e"},)"
            R"("list":[true,-1,18446744073709551615],"version":"1.0"})");
  EXPECT_EQ(toJson(boost::json::object{}), "{}");
  EXPECT_EQ(toJson(boost::json::array{}), "[]");
}

TEST(JsonWriterTest, AppendsToTheCallersText) {
  std::string out = R"({"data":)";
  appendJson(out, std::vector<std::string>{"a"});
  out += '}';
  EXPECT_EQ(out, R"({"data":["a"]})");
}

}  // namespace
}  // namespace quorvia::util
