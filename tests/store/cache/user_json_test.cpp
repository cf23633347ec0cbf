/*
 * Checks the JSON text in which the cache keeps a user, by encoding and decoding without a cache
 * server. A decoded user is mostly judged by encoding it again and comparing text, which covers
 * every encoded field at once; the password is never in that text, so it is checked on the struct.
 * Decoding goes into an already filled user, which shows that success replaces the old contents
 * completely and failure leaves the encoded fields as they were.
 */
#include "store/cache/user_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvia::store::cache {
namespace {

// Nearly every field differs from its default, so a field that is lost or left over shows up. The
// two timestamps differ in fraction and offset, which a decoder that normalised them would change.
store::User sampleUser() {
  store::User user;
  user.ID = 42;
  user.FirstName = "Ada";
  user.LastName = "L\u00f6velace";
  user.Username = "ada";
  user.Email = "ada@example.com";
  user.Password.hash = "$2b$10$abcdefghijklmnopqrstuuYRlYDFzJgj2sgDz0aNqbUFQ1w5U.xi2";
  user.Password.text = "secret";
  user.IsActive = true;
  user.RoleID = 2;
  user.Role = store::Role{0, "moderator", 2, "A moderator can update other users posts"};
  user.CreatedAt = "2025-06-11T11:30:22.12345Z";
  user.UpdatedAt = "2025-06-11T13:30:22+02:00";
  user.TokensValidFrom = 1767225600;
  return user;
}

// Compared as text, so the key order and the lack of spaces matter as much as the values.
constexpr std::string_view kZeroUserJson =
    R"({"id":0,"first_name":"","last_name":"","username":"","email":"","is_active":false,)"
    R"("role_id":0,"role":{"id":0,"name":"","level":0,"description":""},"created_at":"",)"
    R"("updated_at":"","tokens_valid_from":0})";

TEST(CacheUserJson, RoundTripKeepsEveryFieldButThePassword) {
  const store::User user = sampleUser();
  const std::string text = encodeUser(user);
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  // Looks for the start of the hash itself, which would give it away even under another key.
  EXPECT_EQ(text.find("$2b$"), std::string::npos) << text;

  store::User back;
  // decodeUser returns an error that tests true on failure, so false here means success.
  ASSERT_FALSE(decodeUser(text, back));
  EXPECT_EQ(encodeUser(back), text);
  EXPECT_EQ(back.CreatedAt, user.CreatedAt);
  EXPECT_EQ(back.UpdatedAt, user.UpdatedAt);
  EXPECT_EQ(back.TokensValidFrom, user.TokensValidFrom);
  EXPECT_NE(text.find(R"("tokens_valid_from":1767225600)"), std::string::npos) << text;
  EXPECT_TRUE(back.Password.hash.empty());
  EXPECT_FALSE(back.Password.text.has_value());
}

TEST(CacheUserJson, DecodesWhatAnotherWriterMayHaveStored) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // the decoded user, encoded again
  };
  // Empty text and null are accepted without tokens_valid_from, but an object must carry it, which
  // is why even the small objects below include it.
  const Case cases[] = {
      {"empty text is a zero user", "", std::string(kZeroUserJson)},
      {"null is a zero user", "null", std::string(kZeroUserJson)},
      {"undeclared keys at any depth are ignored",
       R"({"id":7,"password":"x","extra":{"a":[1,2]},"role":{"name":"user","scope":"all"},)"
       R"("tokens_valid_from":5})",
       R"({"id":7,"first_name":"","last_name":"","username":"","email":"","is_active":false,)"
       R"("role_id":0,"role":{"id":0,"name":"user","level":0,"description":""},)"
       R"("created_at":"","updated_at":"","tokens_valid_from":5})"},
      {"keys match under case folding",
       R"({"ID":8,"UserName":"bo","Role":{"LEVEL":3},"Tokens_Valid_From":0})",
       R"({"id":8,"first_name":"","last_name":"","username":"bo","email":"","is_active":false,)"
       R"("role_id":0,"role":{"id":0,"name":"","level":3,"description":""},)"
       R"("created_at":"","updated_at":"","tokens_valid_from":0})"},
      {"the last of repeated keys wins", R"({"id":1,"id":9,"tokens_valid_from":0})",
       R"({"id":9,"first_name":"","last_name":"","username":"","email":"","is_active":false,)"
       R"("role_id":0,"role":{"id":0,"name":"","level":0,"description":""},)"
       R"("created_at":"","updated_at":"","tokens_valid_from":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a full user, so that omitted fields must be reset: the case with only a role
    // name has to end with level 0, not the sample's 2.
    store::User user = sampleUser();
    ASSERT_FALSE(decodeUser(c.text, user));
    EXPECT_EQ(encodeUser(user), c.expected);
    EXPECT_TRUE(user.Password.hash.empty()) << "a decoded user starts afresh";
  }
}

// A user that an earlier version cached lacks the second its tokens are valid from: it is
// refused as outdated (the cache then reads the user afresh) rather than taken as valid from 0.
TEST(CacheUserJson, AUserWithoutTokensValidFromIsOutdated) {
  // A missing key and an explicit null count as the same thing.
  const std::string cases[] = {
      R"({"id":7,"username":"ada","is_active":true})",
      R"({"id":7,"tokens_valid_from":null})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    store::User user = sampleUser();
    const std::string before = encodeUser(user);
    // The particular error matters, since it tells an outdated entry from a malformed one.
    EXPECT_TRUE(is(decodeUser(text, user), ErrOutdatedUser()));
    EXPECT_EQ(encodeUser(user), before);
  }
}

TEST(CacheUserJson, RefusesValuesThatAreNotTheJsonOfAUser) {
  // Covers broken syntax, wrong types at the top and inside, and text after the object. A single
  // space is refused, although empty text decodes to a zero user.
  const std::string cases[] = {
      "not json",
      R"({"id":"seven"})",
      R"({"id":1.5})",
      R"({"id":1,"tokens_valid_from":"soon"})",
      R"({"role":"admin"})",
      R"({"id":1} trailing)",
      R"({"id":1)",
      "[1,2]",
      "\"text\"",
      " ",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    store::User user = sampleUser();
    // Taken before the decode, so that a partly applied one shows: in the "soon" case, id 1 must
    // not replace 42.
    const std::string before = encodeUser(user);
    const util::Error err = decodeUser(text, user);
    EXPECT_TRUE(err);
    EXPECT_EQ(encodeUser(user), before) << "a failed decode changes nothing";
  }
}

}  // namespace
}  // namespace quorvia::store::cache
