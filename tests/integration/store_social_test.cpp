// Comments, follow relations and roles against a real database.

#include <gtest/gtest.h>

#include "store/errors.hpp"
#include "store/store_testing.hpp"
#include "util/json_writer.hpp"

namespace quorvia::store {
namespace {

// Runs the comment, follower and role stores against a real database and checks both what they
// return and, through plain SQL on db, which rows they leave. Setup must finish the base SetUp
// before open(), after which the tests reach the stores through storage. Store calls are awaited
// under the shared deadline; an error that converts to true means failure, so ASSERT_FALSE around
// a write asserts success.
class StoreSocial : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }

  // Gives 0 when the insert returns no id, so an empty optional is not dereferenced. The owner is
  // fixed at user 1, whichever user the test inserts.
  std::int64_t newPost() {
    const auto id = db.queryValue(
        "INSERT INTO posts (content, title, user_id) VALUES ('c', 't', 1) RETURNING id");
    return id ? std::stoll(*id) : 0;
  }
};

TEST_F(StoreSocial, CommentsComeBackNewestFirstWithTheirAuthorOnly) {
  const std::int64_t author = insertUser("author");
  const std::int64_t post = newPost();
  const std::int64_t otherPost = newPost();

  // A post without comments is a success with an empty list, not an error, and its JSON must be an
  // empty array.
  auto none = await(storage.Comments->GetByPostID(deadline, post));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(util::toJson(none.value()), "[]");

  std::vector<Comment> written;
  for (const std::string content : {"first", "second"}) {
    Comment comment;
    comment.PostID = post;
    comment.UserID = author;
    comment.Content = content;
    // Create fills ID and the times into the comment it is given, so the copy kept in written can
    // be compared later. The author is not filled in.
    ASSERT_FALSE(await(storage.Comments->Create(deadline, comment)));
    EXPECT_GT(comment.ID, 0);
    EXPECT_FALSE(comment.UpdatedAt.empty());
    EXPECT_EQ(comment.User.ID, 0);
    written.push_back(comment);
  }
  ASSERT_TRUE(
      db.exec("UPDATE comments SET created_at = created_at - interval '1 hour' "
              "WHERE content = 'first'"));
  // An orphan (its author has no users row) and a comment on another post.
  ASSERT_TRUE(db.exec("INSERT INTO comments (post_id, user_id, content) VALUES ($1, 999, 'x')",
                      {std::to_string(post)}));
  ASSERT_TRUE(db.exec("INSERT INTO comments (post_id, user_id, content) VALUES ($1, $2, 'y')",
                      {std::to_string(otherPost), std::to_string(author)}));

  // Four comments exist now. The orphan drops out for lack of a user and the last belongs to
  // another post, which leaves two.
  auto listed = await(storage.Comments->GetByPostID(deadline, post));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, written[1].ID);
  EXPECT_EQ((*listed)[1].ID, written[0].ID);
  const Comment& newest = (*listed)[0];
  EXPECT_EQ(newest.Content, "second");
  EXPECT_EQ(newest.PostID, post);
  EXPECT_EQ(newest.UserID, author);
  EXPECT_EQ(newest.CreatedAt, written[1].CreatedAt);
  EXPECT_EQ(newest.UpdatedAt, "");
  EXPECT_EQ(newest.User.ID, author);
  EXPECT_EQ(newest.User.Username, "author");
  EXPECT_EQ(newest.User.Email, "");
  EXPECT_EQ(newest.User.RoleID, 0);
}

TEST_F(StoreSocial, FollowTwiceConflictsAndUnfollowRemovesExactlyThatRow) {
  ASSERT_FALSE(await(storage.Followers->Follow(deadline, 2, 1)));  // 1 follows 2
  ASSERT_FALSE(await(storage.Followers->Follow(deadline, 3, 1)));
  ASSERT_FALSE(await(storage.Followers->Follow(deadline, 1, 2)));
  // The first argument lands in follower_id and the second in user_id, so Follow(2, 1) makes the
  // row user_id 1, follower_id 2.
  EXPECT_EQ(db.queryValue("SELECT count(*) FROM followers WHERE user_id = 1 AND follower_id = 2"),
            "1");
  EXPECT_TRUE(is(await(storage.Followers->Follow(deadline, 2, 1)), ErrConflict()));
  EXPECT_EQ(count("SELECT count(*) FROM followers"), 3);

  // This is the mirror of Follow(3, 1). Swapped columns in Unfollow would find that row and remove
  // it.
  EXPECT_TRUE(is(await(storage.Followers->Unfollow(deadline, 1, 3)), ErrNotFound()));
  ASSERT_FALSE(await(storage.Followers->Unfollow(deadline, 2, 1)));
  EXPECT_EQ(count("SELECT count(*) FROM followers"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM followers WHERE user_id = 1 AND follower_id = 2"), 0);
  EXPECT_TRUE(is(await(storage.Followers->Unfollow(deadline, 2, 1)), ErrNotFound()));
}

TEST_F(StoreSocial, RolesAreFoundByTheirExactName) {
  auto moderator = await(storage.Roles->GetByName(deadline, "moderator"));
  ASSERT_TRUE(moderator) << moderator.error().text();
  EXPECT_EQ(moderator->ID, 2);
  EXPECT_EQ(moderator->Name, "moderator");
  EXPECT_EQ(moderator->Level, 2);
  EXPECT_FALSE(moderator->Description.empty());
  // The last name would match rows if it were spliced into the SQL text instead of being compared
  // as a value.
  for (const std::string name : {"Moderator", "ADMIN", "admin ", "", "user' OR '1'='1"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is(await(storage.Roles->GetByName(deadline, name)).error(), ErrNotFound()));
  }
}

}  // namespace
}  // namespace quorvia::store
