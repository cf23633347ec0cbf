/*
 * Pins the JSON form of the store's records: which keys appear, in which order, and how values
 * that were not filled in are written. The tests fill records in memory and pass them through
 * util::toJson, and two also go through util::decodeJson. Some texts are compared whole, others by
 * their start, their end or a fragment.
 */
#include "store/records.hpp"

#include <gtest/gtest.h>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quorvia::store {
namespace {

// RoleID 2 comes out as role_id, while the nested role's id is 0 because Role's own ID was not
// filled in. Comparing the whole string makes a renamed, added or reordered key fail too.
TEST(Records, UserIsWrittenWithoutItsPasswordAndWithAZeroRoleID) {
  User user;
  user.ID = 7;
  user.FirstName = "Ada";
  user.LastName = "Lovelace";
  user.Username = "ada";
  user.Email = "ada@example.com";
  user.Password.hash = "$2b$10$abcdefghijklmnopqrstuuvwxyzabcdefghijklmnopqrstuvwxyzab";
  user.Password.text = "Secret1!";
  user.IsActive = true;
  user.RoleID = 2;
  user.Role.Name = "moderator";
  user.Role.Level = 2;
  user.Role.Description = "mods";
  user.CreatedAt = "2025-06-11T11:30:22.123456Z";
  user.UpdatedAt = "2025-06-11T11:30:22Z";
  EXPECT_EQ(util::toJson(user),
            R"({"id":7,"first_name":"Ada","last_name":"Lovelace","username":"ada",)"
            R"("email":"ada@example.com","is_active":true,"role_id":2,)"
            R"("role":{"id":0,"name":"moderator","level":2,"description":"mods"},)"
            R"("created_at":"2025-06-11T11:30:22.123456Z","updated_at":"2025-06-11T11:30:22Z"})");
}

// A body that names a password never reaches the holder.
TEST(Records, UserDecodingRefusesAPasswordKey) {
  User user;
  const auto error =
      util::decodeJson(R"({"username":"x","password":"Secret1!"})", util::BodyEnd::complete, user);
  EXPECT_TRUE(error);
  EXPECT_EQ(user.Password.text, std::nullopt);
  EXPECT_EQ(user.Password.hash, "");
  // username stands before the refused key, yet stays empty: the failed decoding leaves no earlier
  // value behind in the target.
  EXPECT_EQ(user.Username, "");
}

TEST(Records, UserReadsBackFromItsOwnJson) {
  User user;
  user.ID = 3;
  user.Username = "bo";
  user.RoleID = 1;
  user.Role.Name = "user";
  user.Role.Level = 1;
  user.CreatedAt = "2025-01-01T00:00:00Z";
  User copy;
  ASSERT_FALSE(util::decodeJson(util::toJson(user), util::BodyEnd::complete, copy));
  // Comparing the texts covers just the fields that are written, so the password plays no part.
  EXPECT_EQ(util::toJson(copy), util::toJson(user));
}

TEST(Records, UnfilledListsAreNullAndNestedRecordsZero) {
  Post post;
  post.ID = 1;
  post.Title = "t";
  EXPECT_EQ(util::toJson(post),
            R"({"id":1,"content":"","title":"t","user_id":0,"tags":null,"created_at":"",)"
            R"("updated_at":"","version":0,"comments":null,"user":{"id":0,"first_name":"",)"
            R"("last_name":"","username":"","email":"","is_active":false,"role_id":0,)"
            R"("role":{"id":0,"name":"","level":0,"description":""},"created_at":"",)"
            R"("updated_at":""}})");
  // An empty list that was assigned is written as [], unlike the null above for one left unset.
  post.Tags = std::vector<std::string>{};
  post.Comments = std::vector<Comment>{};
  const std::string json = util::toJson(post);
  EXPECT_NE(json.find(R"("tags":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("comments":[])"), std::string::npos) << json;
}

TEST(Records, FeedItemsCarryThePostAtTheTopLevel) {
  PostWithMetadata item;
  item.Post.ID = 4;
  item.Post.Tags = std::vector<std::string>{"a"};
  item.Post.User.Username = "ada";
  item.CommentCount = 2;
  const std::string json = util::toJson(item);
  EXPECT_TRUE(json.starts_with(R"({"id":4,"content":"")")) << json;
  EXPECT_NE(json.find(R"("tags":["a"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("username":"ada")"), std::string::npos) << json;
  // The brace before the comma closes the nested user, the last key of a post, so the count sits
  // beside the post's keys.
  EXPECT_TRUE(json.ends_with(R"(},"comment_count":2})")) << json;
}

TEST(Records, CommentShape) {
  Comment comment;
  comment.ID = 1;
  comment.PostID = 2;
  comment.UserID = 3;
  comment.Content = "hi";
  comment.User.ID = 3;
  comment.User.Username = "c";
  const std::string json = util::toJson(comment);
  // Just the start is compared; the user's remaining keys are left open.
  EXPECT_TRUE(json.starts_with(
      R"({"id":1,"post_id":2,"user_id":3,"content":"hi","created_at":"","updated_at":"",)"
      R"("user":{"id":3,"first_name":"","last_name":"","username":"c",)"))
      << json;
}

}  // namespace
}  // namespace quorvia::store
