/*
 * Inserts a comment and lists a post's comments, each through one parameterised statement given
 * the caller's deadline, with result columns matched to Comment fields by position.
 */
#include "store/comments.hpp"

#include "store/query.hpp"

namespace quorvia::store {
namespace {

using boost::asio::awaitable;

// The RETURNING order must match the targets Create passes to scanInserted: ID, CreatedAt,
// UpdatedAt.
constexpr const char* kCreate =
    "INSERT INTO comments (post_id, user_id, content) VALUES ($1, $2, $3) "
    "RETURNING id, created_at, updated_at;";
constexpr const char* kGetByPostID =
    "SELECT c.id, c.post_id, c.user_id, c.content, c.created_at, users.username, users.id "
    "FROM comments c JOIN users on c.user_id = users.id WHERE c.post_id = $1 "
    "ORDER BY c.created_at DESC;";

// The targets follow the SELECT list of kGetByPostID one for one, so a column added or moved there
// must move here too; users.id comes last and lands in User.ID.
util::Error scanComment(const db::Row& row, Comment& comment) {
  return row.scan(comment.ID, comment.PostID, comment.UserID, comment.Content,
                  db::asTime(comment.CreatedAt), comment.User.Username, comment.User.ID);
}

}  // namespace

awaitable<util::Error> CommentStore::Create(util::Deadline deadline, Comment& comment) {
  db::Params params{db::integer(comment.PostID), db::integer(comment.UserID),
                    db::text(comment.Content)};
  static const util::Error noRow = util::Error::New("comment insert returned no row");
  const db::Reply reply = co_await runStatement(*db_, deadline, kCreate, std::move(params));
  co_return scanInserted(reply, noRow, comment.ID, comment.CreatedAt, comment.UpdatedAt);
}

awaitable<util::Result<std::vector<Comment>>> CommentStore::GetByPostID(util::Deadline deadline,
                                                                        std::int64_t postID) {
  db::Params params{db::integer(postID)};
  co_return co_await queryAll(*db_, deadline, kGetByPostID, std::move(params), scanComment);
}

}  // namespace quorvia::store
