// The post store against a real database: create, read, optimistic update, delete, tags as
// arrays, the feed, and time texts in the connection's zone.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "store/errors.hpp"
#include "store/store_testing.hpp"
#include "util/json_writer.hpp"

namespace quorvia::store {
namespace {

// Runs the post store's coroutines one at a time through await() against a test database and
// checks both the record handed back and the row left behind. SetUp opens the storage first,
// created() then makes the posts a test works on, and raw SQL through db sets up or checks what
// the store itself does not show. The two fixtures derived from this one add comments and a
// follower graph. Most expectations compare a record the test still holds with a fresh read, since
// the store changes some fields of the caller's record and leaves others alone.
class StorePosts : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }

  PostStorage& posts() { return *storage.Posts; }

  // Hands back the very record Create was given, so its ID and times are filled in while Version
  // is still that of a fresh Post. The default for tags is an empty list, not null, so a null
  // column has to be asked for with nullopt. A failed insert is only noted with EXPECT, because
  // ASSERT cannot be used in a function that returns a value.
  Post created(std::int64_t userID, const std::string& title,
               std::optional<std::vector<std::string>> tags = std::vector<std::string>{},
               const std::string& content = "body") {
    Post post;
    post.UserID = userID;
    post.Title = title;
    post.Content = content;
    post.Tags = std::move(tags);
    const util::Error error = await(posts().Create(deadline, post));
    EXPECT_FALSE(error) << error.text();
    return post;
  }
};

TEST_F(StorePosts, CreateFillsIdAndTimesAndAReadLeavesCommentsAndAuthorEmpty) {
  Post post;
  post.UserID = 5;
  post.Title = "Title";
  post.Content = "Content";
  post.Version = 99;  // the insert does not touch it
  ASSERT_FALSE(await(posts().Create(deadline, post)));
  EXPECT_GT(post.ID, 0);
  // Create leaves the caller's Version as it was, so after an insert the record may disagree with
  // the row; the read below finds 0, not 99.
  EXPECT_EQ(post.Version, 99);
  EXPECT_FALSE(post.CreatedAt.empty());
  EXPECT_EQ(post.CreatedAt, post.UpdatedAt);

  auto read = await(posts().GetByID(deadline, post.ID));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->Version, 0);
  EXPECT_EQ(read->Title, "Title");
  EXPECT_EQ(read->Content, "Content");
  EXPECT_EQ(read->UserID, 5);
  EXPECT_EQ(read->CreatedAt, post.CreatedAt);
  // One search covers two rules: comments that were not loaded are written as null, not as an
  // empty list, and the author stays a blank user because GetByID does not look it up. It also
  // ties the two keys to this order in the JSON.
  const std::string json = util::toJson(read.value());
  EXPECT_NE(json.find(R"("comments":null,"user":{"id":0,"first_name":"")"), std::string::npos)
      << json;

  EXPECT_TRUE(is(await(posts().GetByID(deadline, post.ID + 1)).error(), ErrNotFound()));
}

TEST_F(StorePosts, TagsKeepNullApartFromEmptyAndSurviveQuoting) {
  // The last list holds what PostgreSQL array text treats specially: an empty element, the word
  // NULL, commas, braces, quotes and backslashes. Left unquoted, "a,b" would come back as two tags
  // and "NULL" as a null element.
  const std::vector<std::optional<std::vector<std::string>>> cases = {
      std::nullopt,
      std::vector<std::string>{},
      std::vector<std::string>{"go", "c++"},
      std::vector<std::string>{"", "NULL", "with space", "a,b", "{x}", "q\"uote", "back\\slash",
                               "ünï"},
  };
  for (const auto& tags : cases) {
    SCOPED_TRACE(tags ? util::toJson(*tags) : "null");
    const Post post = created(1, "t", tags);
    auto read = await(posts().GetByID(deadline, post.ID));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->Tags, tags);
  }
  // The round trip shows that the store agrees with itself; these counts look at the column. Of
  // the four posts exactly one holds a real NULL and one an empty array.
  EXPECT_EQ(count("SELECT count(*) FROM posts WHERE tags IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM posts WHERE tags = '{}'"), 1);
}

TEST_F(StorePosts, UpdateWinsOnlyWithTheVersionLastRead) {
  Post post = created(1, "first", std::vector<std::string>{"keep"});
  // The edit is made on a copy that was read back, so post keeps version 0 and serves as the
  // outdated record further down.
  Post edit = await(posts().GetByID(deadline, post.ID)).value();
  const std::string updatedBefore = edit.UpdatedAt;
  edit.Title = "second";
  // An empty text is a value to be written, not a sign to keep the old content.
  edit.Content = "";
  // Update writes title and content but not tags, so the read below must still give "keep".
  edit.Tags = std::vector<std::string>{"ignored"};
  ASSERT_FALSE(await(posts().Update(deadline, edit)));
  EXPECT_EQ(edit.Version, 1);
  EXPECT_EQ(edit.UpdatedAt, updatedBefore);  // the record keeps what it had

  auto read = await(posts().GetByID(deadline, post.ID));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Title, "second");
  EXPECT_EQ(read->Content, "");
  EXPECT_EQ(read->Version, 1);
  EXPECT_EQ(read->Tags, std::vector<std::string>{"keep"});
  // The row gets a new time although the edit record still shows the old one; whoever needs the
  // new time has to read the post again.
  EXPECT_NE(read->UpdatedAt, updatedBefore);

  // The same edit with the old version loses and changes nothing.
  Post stale = post;
  stale.Title = "third";
  // The row is at version 1 by now and stale carries 0, so nothing matches. The result is the same
  // ErrNotFound as for a post that does not exist, which means a caller cannot tell a lost race
  // from a deleted post by the error alone.
  EXPECT_TRUE(is(await(posts().Update(deadline, stale)), ErrNotFound()));
  // A lost update must not raise the version in the record, or a second try with it would match
  // the row and overwrite the winner.
  EXPECT_EQ(stale.Version, 0);
  EXPECT_EQ(await(posts().GetByID(deadline, post.ID))->Title, "second");

  Post gone = post;
  gone.ID += 100;
  EXPECT_TRUE(is(await(posts().Update(deadline, gone)), ErrNotFound()));
}

TEST_F(StorePosts, ConcurrentUpdatesOfOneVersionHaveExactlyOneWinner) {
  const Post post = created(1, "race");
  constexpr int kRacers = 8;
  // Both vectors get their full size before any coroutine starts, because the coroutines refer to
  // their elements until io.run() returns; growing them later would leave those references
  // dangling.
  std::vector<Post> edits(kRacers, post);
  std::vector<util::Error> results(kRacers);
  // An io_context that ran out of work stays stopped, and run() would then return at once without
  // doing any update. The restart clears what an earlier run left.
  io.restart();
  for (int i = 0; i < kRacers; ++i) {
    edits[i].Title = "racer " + std::to_string(i);
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          // The index is captured by value because the loop has moved on by the time the body
          // runs; the rest is captured by reference and outlives io.run().
          results[i] = co_await posts().Update(deadline, edits[i]);
        },
        boost::asio::detached);
  }
  io.run();
  int winners = 0;
  for (int i = 0; i < kRacers; ++i) {
    if (!results[i]) {
      ++winners;
      EXPECT_EQ(edits[i].Version, 1);
      // The stored title must be the winner's own, so a racer that was told it had won cannot have
      // been overwritten by another.
      EXPECT_EQ(await(posts().GetByID(deadline, post.ID))->Title, edits[i].Title);
    } else {
      EXPECT_TRUE(is(results[i], ErrNotFound())) << results[i].text();
      EXPECT_EQ(edits[i].Version, 0);
    }
  }
  EXPECT_EQ(winners, 1);
  // Eight updates all started from version 0, and the row ends at 1: the losers did not raise it
  // either.
  EXPECT_EQ(await(posts().GetByID(deadline, post.ID))->Version, 1);
}

TEST_F(StorePosts, DeleteFindsTheRowOnce) {
  const Post post = created(1, "doomed");
  // The post gets a comment so that the delete is tried on a row others refer to.
  ASSERT_TRUE(db.exec("INSERT INTO comments (post_id, user_id, content) VALUES ($1, 1, 'c')",
                      {std::to_string(post.ID)}));
  EXPECT_FALSE(await(posts().Delete(deadline, post.ID)));
  EXPECT_TRUE(is(await(posts().Delete(deadline, post.ID)), ErrNotFound()));
  EXPECT_TRUE(is(await(posts().Delete(deadline, 12345)), ErrNotFound()));
  EXPECT_EQ(count("SELECT count(*) FROM posts"), 0);
}

// The post read together with its comments must give exactly what the post read and the
// comment listing give one after the other.
class StorePostWithComments : public StorePosts {
 protected:
  // A comment minutesAgo old by userID, inserted straight into the table; gives its id.
  std::int64_t comment(std::int64_t postID, std::int64_t userID, const std::string& content,
                       int minutesAgo) {
    // The age is set by hand because listings are ordered by time, and inserts made one after the
    // other would otherwise tie age to insertion order. Parameters are passed as text, so the ids
    // are cast, and an age of 5 becomes the interval '5 minutes'.
    const auto id = db.queryValue(
        "INSERT INTO comments (post_id, user_id, content, created_at) VALUES ($1::bigint, "
        "$2::bigint, $3, now() - ($4 || ' minutes')::interval) RETURNING id",
        {std::to_string(postID), std::to_string(userID), content, std::to_string(minutesAgo)});
    EXPECT_TRUE(id);
    return id ? std::stoll(*id) : 0;
  }

  // The post as the two separate reads give it.
  std::string readApart(std::int64_t id) {
    // GetByID leaves Comments empty, so the listing is moved into the post before it is written as
    // JSON; the result then has the same shape as the merged read. When either read fails, the
    // text returned is no JSON and cannot equal the other side.
    auto post = await(posts().GetByID(deadline, id));
    EXPECT_TRUE(post) << post.error().text();
    auto comments = await(storage.Comments->GetByPostID(deadline, id));
    EXPECT_TRUE(comments) << comments.error().text();
    if (!post || !comments)
      return "<failed>";
    post->Comments = std::move(*comments);
    return util::toJson(*post);
  }
};

TEST_F(StorePostWithComments, GivesThePostAndItsListingAsTheTwoReadsDo) {
  const std::int64_t ann = insertUser("ann");
  const std::int64_t bob = insertUser("bob");
  const std::int64_t gone = 424242;  // no users row
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> tags;
    // content and age in minutes of each comment, by whom
    std::vector<std::tuple<std::string, int, std::int64_t>> comments;
    std::vector<std::string> listed;  // contents, newest first
  };
  // In the third case the ages 5, 1, 9 and 3 must be listed as 1, 3, 5, 9, whatever the order of
  // insertion. A comment whose author has no users row is left out, yet the post itself is still
  // found, even when that was its only comment.
  const std::vector<Case> cases = {
      {"no comments", std::nullopt, {}, {}},
      {"one comment", std::vector<std::string>{}, {{"only", 1, ann}}, {"only"}},
      {"several, inserted out of order",
       std::vector<std::string>{"a", "b"},
       {{"middle", 5, bob}, {"newest", 1, ann}, {"oldest", 9, ann}, {"second", 3, bob}},
       {"newest", "second", "middle", "oldest"}},
      {"only comments whose author is gone", std::nullopt, {{"orphan", 1, gone}}, {}},
      {"an orphan among others",
       std::vector<std::string>{"x"},
       {{"kept old", 8, ann}, {"orphan", 4, gone}, {"kept new", 2, bob}},
       {"kept new", "kept old"}},
      {"texts that need quoting",
       std::vector<std::string>{"NULL", "a,b", "q\"uote"},
       {{"line\nbreak, \"quotes\" and \\", 2, ann}, {"", 1, bob}},
       {"", "line\nbreak, \"quotes\" and \\"}},
  };
  // A comment on a post of its own must never show up elsewhere.
  const Post other = created(bob, "other");
  comment(other.ID, ann, "elsewhere", 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Post post = created(ann, c.name, c.tags, "content of " + c.name);
    for (const auto& [content, minutesAgo, by] : c.comments)
      comment(post.ID, by, content, minutesAgo);

    auto merged = await(posts().GetByIDWithComments(util::kNoDeadline, post.ID));
    ASSERT_TRUE(merged) << merged.error().text();
    // After this read a post without comments has an empty list, unlike the null that GetByID
    // leaves.
    ASSERT_TRUE(merged->Comments.has_value());
    std::vector<std::string> listed;
    for (const Comment& each : *merged->Comments) {
      listed.push_back(each.Content);
      EXPECT_EQ(each.PostID, post.ID);
      EXPECT_EQ(each.User.ID, each.UserID);
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(merged->Tags, c.tags);
    // Comments carry their authors, but the post's own author stays blank, just as in the plain
    // read.
    EXPECT_EQ(merged->User.ID, 0);
    EXPECT_EQ(util::toJson(*merged), readApart(post.ID));
  }
}

TEST_F(StorePostWithComments, NoPostIsNotFoundEvenWithCommentsLeftOnItsId) {
  const std::int64_t ann = insertUser("ann");
  const Post post = created(ann, "soon gone");
  comment(post.ID, ann, "left behind", 1);
  // Comments are removed with their post; without that rule the id would still have rows.
  ASSERT_TRUE(db.exec("ALTER TABLE comments DROP CONSTRAINT comments_post_id_fkey"));
  // The post is removed with plain SQL once the constraint is gone, so its comment row stays; the
  // count below makes sure of that before the reads are tried.
  ASSERT_TRUE(db.exec("DELETE FROM posts WHERE id = $1::bigint", {std::to_string(post.ID)}));
  ASSERT_EQ(count("SELECT count(*) FROM comments"), 1);
  for (const std::int64_t id : {post.ID, std::int64_t{0}, std::int64_t{-1}, post.ID + 1000}) {
    SCOPED_TRACE(id);
    auto read = await(posts().GetByIDWithComments(util::kNoDeadline, id));
    ASSERT_FALSE(read);
    EXPECT_TRUE(is(read.error(), ErrNotFound())) << read.error().text();
  }
}

TEST_F(StorePostWithComments, APassedDeadlineFailsTheRead) {
  const Post post = created(1, "late");
  // The post exists, so a deadline one second in the past is the only reason for this read to
  // fail.
  auto read =
      await(posts().GetByIDWithComments(util::Clock::now() - std::chrono::seconds(1), post.ID));
  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), util::ErrDeadlineExceeded())) << read.error().text();
}

// The caller's read joined with the post's must give exactly what UserStore::GetByID and
// GetByIDWithComments give apart: the caller's checks come first, so no caller is ErrNotFound
// whatever the post, and a caller's read never depends on the post.
TEST_F(StorePostWithComments, WithCallerGivesWhatTheTwoReadsGiveApart) {
  const std::int64_t ann = insertUser("ann");
  const std::int64_t bob = insertUser("bob", "admin");
  const std::int64_t ivan = insertUser("ivan", "user", /*active=*/false);
  // Gives bob a reset time, so that the comparison of TokensValidFrom below has a value other than
  // zero to work on.
  ASSERT_TRUE(db.exec("UPDATE users SET tokens_valid_from = now() WHERE id = $1::bigint",
                      {std::to_string(bob)}));
  const Post quiet = created(ann, "no comments");
  const Post talked = created(bob, "a few comments");
  comment(talked.ID, ann, "older", 3);
  comment(talked.ID, bob, "newer", 1);
  // Past a page of comments the read leaves them to the cursor.
  const Post crowded = created(ann, "a page and one");
  // The bound is inclusive and gives kPageRows + 1 comments, the smallest number that no longer
  // fits on one page. Each is a minute older than the one before.
  for (int i = 0; i <= static_cast<int>(Pages<Comment>::kPageRows); ++i)
    comment(crowded.ID, bob, "c" + std::to_string(i), i);
  const std::int64_t missing = crowded.ID + 1000;

  struct Case {
    std::string name;
    std::int64_t caller;
    std::int64_t post;
  };
  const std::vector<Case> cases = {
      {"post without comments", ann, quiet.ID},
      {"post with comments, caller with a reset", bob, talked.ID},
      {"more than a page of comments", ann, crowded.ID},
      {"no such post", ann, missing},
      {"another's post, the caller an admin", bob, quiet.ID},
      {"unknown caller", 987654321, talked.ID},
      {"unknown caller, no such post", 987654321, missing},
      {"inactive caller", ivan, quiet.ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto joint = await(posts().GetByIDWithCaller(deadline, c.caller, c.post));
    auto caller = await(storage.Users->GetByID(deadline, c.caller));
    // Failure has two levels. If the caller cannot be read, the joint result as a whole is an
    // error, even when the post is missing too; if only the post is missing, the joint result
    // succeeds and the error sits in its post member.
    if (!caller) {
      ASSERT_TRUE(is(caller.error(), ErrNotFound())) << caller.error().text();
      ASSERT_FALSE(joint);
      EXPECT_TRUE(is(joint.error(), ErrNotFound())) << joint.error().text();
      continue;
    }
    ASSERT_TRUE(joint) << joint.error().text();
    EXPECT_EQ(util::toJson(joint->caller), util::toJson(*caller));
    // The hash and the reset time are compared directly as well, so a difference that the JSON
    // does not show is still caught.
    EXPECT_EQ(joint->caller.Password.hash, caller->Password.hash);
    EXPECT_EQ(joint->caller.TokensValidFrom, caller->TokensValidFrom);
    auto post = await(posts().GetByIDWithComments(deadline, c.post));
    if (!post) {
      ASSERT_TRUE(is(post.error(), ErrNotFound())) << post.error().text();
      ASSERT_FALSE(joint->post);
      EXPECT_TRUE(is(joint->post.error(), ErrNotFound())) << joint->post.error().text();
      continue;
    }
    ASSERT_TRUE(joint->post) << joint->post.error().text();
    EXPECT_EQ(joint->post->MoreComments, post->MoreComments);
    EXPECT_EQ(util::toJson(*joint->post), util::toJson(*post));
  }
  // These two checks keep the loop from passing emptily: without them, two zero reset times or two
  // unset MoreComments flags would also count as equal.
  EXPECT_NE(await(storage.Users->GetByID(deadline, bob))->TokensValidFrom, 0);
  EXPECT_TRUE(await(posts().GetByIDWithComments(deadline, crowded.ID))->MoreComments);
}

class StoreFeed : public StorePosts {
 protected:
  void SetUp() override {
    StorePosts::SetUp();
    reader = insertUser("reader");
    followed = insertUser("followed");
    stranger = insertUser("stranger");
    loner = insertUser("loner");
    // The user to be followed comes first and the follower second. Both are plain integers, so a
    // swap would compile and leave reader without the posts of followed.
    ASSERT_FALSE(await(storage.Followers->Follow(deadline, followed, reader)));
    own = created(reader, "Own note", std::vector<std::string>{"diary"}, "plain");
    news = created(followed, "Big NEWS", std::vector<std::string>{"news", "world"}, "text");
    deep = created(followed, "Essay", std::vector<std::string>{"news"}, "a 100% deep_dive");
    // Matches the search and the tag used below but comes from someone reader does not follow, so
    // it must appear in no result.
    created(stranger, "Big news elsewhere", std::vector<std::string>{"news"});
    created(loner, "Alone", std::vector<std::string>{});
    ASSERT_TRUE(
        db.exec("UPDATE posts SET created_at = now() - (interval '1 minute' * (100 - id))"));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(db.exec("INSERT INTO comments (post_id, user_id, content) VALUES ($1, $2, 'c')",
                          {std::to_string(news.ID), std::to_string(reader)}));
    }
  }

  // A failed read gives an empty list but also records a failure, so a case that wants no posts
  // cannot pass because of an error.
  std::vector<std::int64_t> feedIDs(std::int64_t user, PaginatedFeedQuery query) {
    auto feed = await(posts().GetUserFeed(deadline, user, std::move(query)));
    EXPECT_TRUE(feed) << feed.error().text();
    std::vector<std::int64_t> ids;
    if (feed) {
      for (const auto& item : *feed)
        ids.push_back(item.Post.ID);
    }
    return ids;
  }

  std::int64_t reader = 0, followed = 0, stranger = 0, loner = 0;
  Post own, news, deep;
};

TEST_F(StoreFeed, ShowsOwnAndFollowedPostsFilteredSortedAndPaged) {
  struct Case {
    std::string name;
    PaginatedFeedQuery query;
    std::vector<std::int64_t> want;
  };
  const auto query = [](auto change) {
    PaginatedFeedQuery q;
    change(q);
    return q;
  };
  // Newest first, reader's feed is deep, news, own, and each case changes one setting of the
  // default query. Searching "news" finds only the title "Big NEWS", not the essay that merely has
  // the tag. "100%deep" matches "100% deep_dive" only because the percent sign also covers the
  // space. Tags set to nullopt match nothing, while the default query filters no post out.
  const std::vector<Case> cases = {
      {"defaults", {}, {deep.ID, news.ID, own.ID}},
      {"ascending", query([](auto& q) { q.Sort = "asc"; }), {own.ID, news.ID, deep.ID}},
      {"limit", query([](auto& q) { q.Limit = 2; }), {deep.ID, news.ID}},
      {"offset", query([](auto& q) { q.Offset = 2; }), {own.ID}},
      {"search ignores case", query([](auto& q) { q.Search = "news"; }), {news.ID}},
      {"search in content", query([](auto& q) { q.Search = "plain"; }), {own.ID}},
      {"percent is a wildcard", query([](auto& q) { q.Search = "100%deep"; }), {deep.ID}},
      {"underscore is a wildcard", query([](auto& q) { q.Search = "deep_d"; }), {deep.ID}},
      {"every tag must be there",
       query([](auto& q) {
         // The essay has "news" but not "world", so having one of the wanted tags is not enough.
         q.Tags = std::vector<std::string>{"news", "world"};
       }),
       {news.ID}},
      {"one tag",
       query([](auto& q) { q.Tags = std::vector<std::string>{"news"}; }),
       {deep.ID, news.ID}},
      {"absent tags match nothing", query([](auto& q) { q.Tags = std::nullopt; }), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feedIDs(reader, c.query), c.want);
  }
}

TEST_F(StoreFeed, ItemsCarryAuthorNameAndCommentCount) {
  auto feed = await(posts().GetUserFeed(deadline, reader, PaginatedFeedQuery{}));
  ASSERT_TRUE(feed) << feed.error().text();
  ASSERT_EQ(feed->size(), 3u);
  const PostWithMetadata& item = (*feed)[1];
  EXPECT_EQ(item.Post.ID, news.ID);
  EXPECT_EQ(item.Post.UserID, followed);
  EXPECT_EQ(item.Post.Title, "Big NEWS");
  // The extra parentheses keep the macro from taking the comma inside the braces as one between
  // its arguments.
  EXPECT_EQ(item.Post.Tags, (std::vector<std::string>{"news", "world"}));
  EXPECT_EQ(item.Post.User.Username, "followed");
  // A feed item carries only the author's name, not the id; the id is to be taken from the post's
  // UserID.
  EXPECT_EQ(item.Post.User.ID, 0);
  EXPECT_EQ(item.Post.Comments, std::nullopt);
  EXPECT_EQ(item.CommentCount, 2);
  // A post without comments stays in the feed with a count of 0 instead of dropping out.
  EXPECT_EQ((*feed)[0].CommentCount, 0);
}

TEST_F(StoreFeed, NoFollowsMeansNoFeedAndOnlyLowerCaseDirectionsRun) {
  // The loner has a post of their own, and still the feed is empty: own posts show up only for a
  // user who follows somebody.
  EXPECT_EQ(feedIDs(loner, {}), std::vector<std::int64_t>{});
  for (const std::string sort : {"DESC", "Asc", "", "desc; DROP TABLE posts"}) {
    SCOPED_TRACE(sort);
    PaginatedFeedQuery q;
    q.Sort = sort;
    EXPECT_TRUE(await(posts().GetUserFeed(deadline, reader, q)).error());
  }
  // All five posts from SetUp are still there, so the SQL in the last sort text was refused and
  // not run.
  EXPECT_EQ(count("SELECT count(*) FROM posts"), 5);
}

// Time texts follow the TimeZone of the connection, which the service leaves as the server
// sets it.
TEST(StoreTimeZone, TimesAreWrittenInTheConnectionsZone) {
  struct Case {
    std::string zone;
    std::string suffix;
  };
  // None of these zones currently observes summer time, so the expected suffix does not depend on
  // the day the test runs. UTC is written as "Z", not as "+00:00".
  for (const Case& c : std::vector<Case>{
           {"UTC", "Z"}, {"Asia/Kolkata", "+05:30"}, {"America/Sao_Paulo", "-03:00"}}) {
    SCOPED_TRACE(c.zone);
    quorvia::testing::TestDatabase database;
    ASSERT_TRUE(database.ok());
    // A setting made on the database applies only to sessions opened afterwards, so this has to
    // come before the pool is created.
    ASSERT_TRUE(database.exec("ALTER DATABASE \"" + database.name() + "\" SET TimeZone = '" +
                              c.zone + "'"));
    boost::asio::io_context io;
    // Declared before the pool and the storage, so it is destroyed after them; the pool is handed
    // a reference to work with.
    util::WorkPool blocking(2);
    auto pool = db::New(database.url(), 2, 2, std::chrono::minutes(1), blocking);
    ASSERT_TRUE(pool) << pool.error().text();
    auto storage = NewStorage(pool.value());
    ASSERT_TRUE(storage) << storage.error().text();
    const util::Deadline deadline = util::kNoDeadline;
    Post post;
    post.Title = "t";
    ASSERT_FALSE(testing::await(io, storage->Posts->Create(deadline, post)));
    EXPECT_TRUE(post.CreatedAt.ends_with(c.suffix)) << post.CreatedAt;
    // The date takes ten characters, as in "2024-01-02", so index 10 is the separator, where
    // PostgreSQL's own text form has a space.
    EXPECT_EQ(post.CreatedAt[10], 'T') << post.CreatedAt;
    // The right suffix could still go with the wrong hour, so the database reads the text back and
    // compares it with the stored instant. The text carries its own offset, which makes the zone
    // of this connection irrelevant.
    const auto seconds = database.queryValue(
        "SELECT extract(epoch FROM created_at) = extract(epoch FROM $1::timestamptz) FROM posts",
        {post.CreatedAt});
    EXPECT_EQ(seconds, "t") << post.CreatedAt;
  }
}

}  // namespace
}  // namespace quorvia::store
