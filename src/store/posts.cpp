#include "store/posts.hpp"

#include "db/text_array.hpp"
#include "db/time_text.hpp"
#include "store/errors.hpp"
#include "store/query.hpp"
#include "store/user_row.hpp"

namespace quorvia::store {
namespace {

using boost::asio::awaitable;

constexpr const char* kCreate =
    "INSERT INTO posts (content, title, user_id, tags) VALUES ($1, $2, $3, $4) "
    "RETURNING id, created_at, updated_at";
constexpr const char* kGetByID =
    "SELECT id, content, title, user_id, tags, created_at, updated_at, version FROM posts "
    "WHERE id = $1";
// The post beside each of its comments, newest first; only comments whose author still exists
// (as CommentStore's listing). A post without such comments is one row with NULL comment
// columns, no post no row. Joining here instead of aggregating keeps every column in the
// server's text form, read without a second parse.
constexpr std::string_view kPostAndCommentColumns =
    "p.id, p.content, p.title, p.user_id, p.tags, p.created_at, p.updated_at, p.version, "
    "c.id, c.post_id, c.user_id, c.content, c.created_at, a.username, a.id";
constexpr int kPostColumnCount = 8;
constexpr std::string_view kPostWithComments =
    "posts p LEFT JOIN (comments c JOIN users a ON c.user_id = a.id) ON c.post_id = p.id";
const std::string kGetByIDWithComments = "SELECT " + std::string(kPostAndCommentColumns) +
                                         " FROM " + std::string(kPostWithComments) +
                                         " WHERE p.id = $1 ORDER BY c.created_at DESC";
// The read of a post: one row more than a page tells that the comments need a cursor.
const std::string kFirstCommentsLimit = " LIMIT " + std::to_string(Pages<Comment>::kPageRows + 1);
const std::string kGetByIDWithFirstComments = kGetByIDWithComments + kFirstCommentsLimit;
// The caller (store/user_row.hpp) beside each row of kGetByIDWithFirstComments. The post is
// left-joined to the caller's row, so that no caller gives no row and a caller without the post
// one row with NULL post columns: the checks of the caller come first, as when the two are read
// one after the other.
const std::string kGetByIDWithCaller =
    "SELECT " + std::string(kUserWithRoleColumns) + ", " + std::string(kPostAndCommentColumns) +
    " FROM users u JOIN roles ON u.role_id = roles.id LEFT JOIN (" +
    std::string(kPostWithComments) +
    ") ON p.id = $2 WHERE u.id = $1 AND u.is_active = true ORDER BY c.created_at DESC" +
    kFirstCommentsLimit;

// The post from the columns first on of a row of kGetByID or the reads with comments.
util::Error scanPostFrom(const db::Row& row, int first, Post& post) {
  return row.scanFrom(first, post.ID, post.Content, post.Title, post.UserID,
                      db::asTextArray(post.Tags), db::asTime(post.CreatedAt),
                      db::asTime(post.UpdatedAt), post.Version);
}

util::Error scanPost(const db::Row& row, Post& post) {
  return scanPostFrom(row, 0, post);
}

// A comment from the columns first on, those that follow the post's.
util::Error scanCommentFrom(const db::Row& row, int first, Comment& comment) {
  return row.scanFrom(first, comment.ID, comment.PostID, comment.UserID, comment.Content,
                      db::asTime(comment.CreatedAt), comment.User.Username, comment.User.ID);
}

// A comment of a row of kGetByIDWithComments, for its cursor.
util::Error scanCommentOfPost(const db::Row& row, Comment& comment) {
  return scanCommentFrom(row, kPostColumnCount, comment);
}

// The post whose columns begin at first in rows (at least one) of a read with its first
// comments, with those comments; past a page of them, none but MoreComments.
util::Error scanPostWithFirstComments(const db::Rows& rows, int first, Post& post) {
  if (util::Error error = scanPostFrom(db::Row(rows, 0), first, post))
    return error;
  std::vector<Comment>& comments = post.Comments.emplace();
  if (rows.size() > Pages<Comment>::kPageRows) {
    post.MoreComments = true;
    return util::Error();
  }
  const int firstComment = first + kPostColumnCount;
  comments.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    if (rows.isNull(i, firstComment))
      continue;  // the row of a post without comments
    if (util::Error error =
            scanCommentFrom(db::Row(rows, i), firstComment, comments.emplace_back()))
      return error;
  }
  return util::Error();
}

// The version test makes a stale write match no row. Two writers that both read version 3 both ask
// for 3; the first gets 4 back, the second finds no row.
constexpr const char* kUpdate =
    "UPDATE posts SET content = $1, title = $2, updated_at = NOW(), version = version + 1 "
    "WHERE id = $3 AND version = $4 RETURNING version";
constexpr const char* kDelete = "DELETE FROM posts WHERE id = $1";

util::Error scanVersion(const db::Row& row, std::int64_t& version) {
  return row.scan(version);
}

// The feed, one text per sort direction: the direction is the only part that varies, and it is
// chosen by the program, never taken from the request.
constexpr std::string_view kFeedSelect =
    "SELECT p.id, p.user_id, p.title, p.content, p.created_at, p.updated_at, p.version, "
    "p.tags, u.username, COUNT(c.id) AS comments_count "
    "FROM posts p "
    "LEFT JOIN comments c ON c.post_id = p.id "
    "LEFT JOIN users u ON p.user_id = u.id "
    "JOIN followers f ON f.follower_id = p.user_id OR p.user_id = $1 "
    "WHERE f.user_id = $1 "
    "AND (p.title ILIKE '%' || $4 || '%' OR p.content ILIKE '%' || $4 || '%') "
    "AND (p.tags @> $5 OR $5 = '{}') "
    "GROUP BY p.id, u.username ";
// Built from kFeedSelect, which is a compile-time constant and so is ready before this initializer
// runs.
const std::string kFeedAscending =
    std::string(kFeedSelect) + "ORDER BY p.created_at ASC LIMIT $2 OFFSET $3";
const std::string kFeedDescending =
    std::string(kFeedSelect) + "ORDER BY p.created_at DESC LIMIT $2 OFFSET $3";

util::Error scanFeedItem(const db::Row& row, PostWithMetadata& item) {
  Post& post = item.Post;
  return row.scan(post.ID, post.UserID, post.Title, post.Content, db::asTime(post.CreatedAt),
                  db::asTime(post.UpdatedAt), post.Version, db::asTextArray(post.Tags),
                  post.User.Username, item.CommentCount);
}

}  // namespace

awaitable<util::Error> PostStore::Create(util::Deadline deadline, Post& post) {
  db::Params params{db::text(post.Content), db::text(post.Title), db::integer(post.UserID),
                    db::textArray(post.Tags)};
  static const util::Error noRow = util::Error::New("post insert returned no row");
  const db::Reply reply = co_await runStatement(*db_, deadline, kCreate, std::move(params));
  co_return scanInserted(reply, noRow, post.ID, post.CreatedAt, post.UpdatedAt);
}

awaitable<util::Result<Post>> PostStore::GetByID(util::Deadline deadline, std::int64_t id) {
  db::Params params{db::integer(id)};
  co_return co_await queryOne(*db_, deadline, kGetByID, std::move(params), scanPost);
}

awaitable<util::Result<Post>> PostStore::GetByIDWithComments(util::Deadline deadline,
                                                             std::int64_t id) {
  db::Params params{db::integer(id)};
  const db::Reply reply =
      co_await runStatement(*db_, deadline, kGetByIDWithFirstComments, std::move(params));
  Post post;
  if (util::Error error = scanFirstRow(
          reply, [&](const db::Row&) { return scanPostWithFirstComments(reply.rows, 0, post); }))
    co_return error;
  co_return post;
}

awaitable<util::Result<CallerAndPost>> PostStore::GetByIDWithCaller(util::Deadline deadline,
                                                                    std::int64_t callerID,
                                                                    std::int64_t id) {
  db::Params params{db::integer(callerID), db::integer(id)};
  const db::Reply reply =
      co_await runStatement(*db_, deadline, kGetByIDWithCaller, std::move(params));
  CallerAndPost read{.caller = {}, .post = ErrNotFound()};
  if (util::Error error = scanFirstRow(
          reply, [&](const db::Row& row) { return scanUserWithRoleFrom(row, 0, read.caller); }))
    co_return error;
  if (reply.rows.isNull(0, kUserWithRoleColumnCount))
    co_return read;  // the caller's row alone: no such post
  Post post;
  if (util::Error error = scanPostWithFirstComments(reply.rows, kUserWithRoleColumnCount, post))
    read.post = error;
  else
    read.post = std::move(post);
  co_return read;
}

awaitable<util::Result<Pages<Comment>>> PostStore::GetCommentPages(util::Deadline deadline,
                                                                   std::int64_t id) {
  const util::Deadline statement = statementDeadline(deadline);
  db::Params params{db::integer(id)};
  util::Result<db::Cursor> cursor =
      co_await db::Cursor::open(*db_, statement, kGetByIDWithComments, std::move(params));
  if (!cursor)
    co_return cursor.error();
  co_return Pages<Comment>(std::move(cursor.value()), statement, scanCommentOfPost);
}

awaitable<util::Error> PostStore::Update(util::Deadline deadline, Post& post) {
  db::Params params{db::text(post.Content), db::text(post.Title), db::integer(post.ID),
                    db::integer(post.Version)};
  const util::Result<std::int64_t> version =
      co_await queryOne(*db_, deadline, kUpdate, std::move(params), scanVersion);
  if (!version)
    co_return version.error();
  post.Version = *version;
  co_return util::Error{};
}

awaitable<util::Error> PostStore::Delete(util::Deadline deadline, std::int64_t id) {
  db::Params params{db::integer(id)};
  const db::Reply reply = co_await runStatement(*db_, deadline, kDelete, std::move(params));
  if (reply.error)
    co_return reply.error;
  const auto deleted = reply.rows.affected();
  if (!deleted || *deleted == 0)
    co_return ErrNotFound();
  co_return util::Error{};
}

awaitable<util::Result<std::vector<PostWithMetadata>>> PostStore::GetUserFeed(
    util::Deadline deadline, std::int64_t userID, PaginatedFeedQuery fq) {
  const std::string* statement = nullptr;
  if (fq.Sort == "asc") {
    statement = &kFeedAscending;
  } else if (fq.Sort == "desc") {
    statement = &kFeedDescending;
  } else {
    co_return util::Error::New("invalid sort direction \"" + fq.Sort + "\": want asc or desc");
  }
  db::Params params{db::integer(userID), db::integer(fq.Limit), db::integer(fq.Offset),
                    db::text(fq.Search), db::textArray(fq.Tags)};
  co_return co_await queryAll(*db_, deadline, *statement, std::move(params), scanFeedItem);
}

}  // namespace quorvia::store
