/*
 * Checks the conversion between a list of strings and the array text of the database, in both
 * directions. Round trips show that nothing is lost, and fixed texts pin down what is written and
 * which foreign forms are read or refused.
 */
#include "db/text_array.hpp"

#include <gtest/gtest.h>

namespace quorvia::db {
namespace {

// Every list survives the round trip through the text form, whatever its texts hold.
TEST(TextArray, EncodedListsReadBackUnchanged) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"", ""},
      {"plain"},
      {"with space", "comma,inside", "{braces}", "quote\"d", "back\\slash"},
      {"NULL", "null"},
      {"  padded  ", "\ttab"},
      {"ünïcödé", "日本"},
  };
  for (const auto& list : lists) {
    const std::string text = encodeTextArray(list);
    SCOPED_TRACE(text);
    auto decoded = decodeTextArray(text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded.value(), list);
  }
  EXPECT_EQ(encodeTextArray({}), "{}");
  // Texts are quoted, and a quote or backslash inside gets a backslash before it.
  EXPECT_EQ(encodeTextArray({"a\"b", "c\\"}), R"({"a\"b","c\\"})");
}

// The forms the server writes: unquoted where it can, quoted where it must.
TEST(TextArray, ReadsTheServersForms) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
  };
  // Spaces around unquoted items are dropped, while quoted ones keep theirs.
  const std::vector<Case> cases = {
      {"{}", {}},
      {"{a,b}", {"a", "b"}},
      {R"({"",a})", {"", "a"}},
      {R"({"a b","c,d","e\"f","g\\h"})", {"a b", "c,d", "e\"f", "g\\h"}},
      {R"({"NULL"})", {"NULL"}},
      {"{ a , b }", {"a", "b"}},
      {R"({a\,b})", {"a,b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decodeTextArray(c.text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded.value(), c.values);
  }
}

TEST(TextArray, RefusesWhatIsNoListOfTexts) {
  // An unquoted NULL is refused in either case because it denotes a missing value, whereas the
  // quoted "NULL" above is ordinary text.
  for (const std::string text : {"", "a", "{", "{a", "{a,}", "{,a}", "{\"a}", "{a}x", "{NULL}",
                                 "{null,a}", "{{a},{b}}", "[1:1]={a}", "{a\"b}", R"({a\)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeTextArray(text));
  }
}

}  // namespace
}  // namespace quorvia::db
